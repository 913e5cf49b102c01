// Follows an upstream's chunked response body as it passes through the
// relay: where it ends, and whether its syntax holds. It accepts what a
// peer may send (chunk extensions, a trailer section, lines ended by LF
// alone) and keeps counters only, never the bytes. Decoding moves the
// chunks' data to the front of the bytes in place, for a client that cannot
// read chunks; the framing and the trailer section are left behind.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace QelHttpd::Bridge {

class ResponseChunks {
public:
    enum class State { NeedMore, End, Bad };

    struct Step {
        State Status = State::NeedMore;
        // Bytes taken: with End, up to just past the body's last byte;
        // otherwise all of them.
        size_t Consumed = 0;
        // Decode only: chunk data now at the front of the bytes.
        size_t Data = 0;
    };

    // Checks the next bytes of the body.
    Step Scan(std::span<const uint8_t> bytes) noexcept { return Run(bytes.data(), bytes.size(), nullptr); }
    // Checks them and moves the chunk data among them to their front.
    Step Decode(std::span<uint8_t> bytes) noexcept { return Run(bytes.data(), bytes.size(), bytes.data()); }

    bool IsEnd() const noexcept { return phase_ == Phase::Done; }

private:
    enum class Phase { Size, Extension, SizeLf, Data, DataCr, DataLf, TrailerStart, Trailer, TrailerLf, LastLf, Done, Bad };

    Step Run(const uint8_t* bytes, size_t size, uint8_t* out) noexcept;

    Phase phase_ = Phase::Size;
    int digits_ = 0;
    uint64_t remaining_ = 0;
};

}  // namespace QelHttpd::Bridge
