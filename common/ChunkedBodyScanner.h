// Finds where a chunked body ends by following its chunk-size lines from
// the first byte of the body, across as many buffers as it arrives in. It
// keeps a few counters, never the bytes, and accepts exactly the syntax of
// HttpChunkedHelper::Decoder, so a relay and the decoder behind it agree on
// where the body ends.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace QelCommon {

class ChunkedBodyScanner {
public:
    enum class State { NeedMore, End, BadFormat };

    struct Result {
        State Status = State::NeedMore;
        // With End: the index in this buffer just past the body's last byte.
        size_t EndOffset = 0;
    };

    // Feeds the next bytes of the body. After End or BadFormat every call
    // returns the same state (End with EndOffset 0). With a payload vector
    // the chunk data among the bytes is appended to it as it passes.
    Result Feed(std::span<const uint8_t> buffer) noexcept { return Feed(buffer, nullptr); }
    Result Feed(std::span<const uint8_t> buffer, std::vector<uint8_t>* payload);
    void Reset() noexcept { *this = ChunkedBodyScanner(); }

    bool IsEnd() const noexcept { return phase_ == Phase::Done; }
    bool IsBad() const noexcept { return phase_ == Phase::Bad; }
    // Body bytes seen so far; at the end, the length of the whole body.
    uint64_t BodyLength() const noexcept { return consumed_; }

private:
    enum class Phase { SizeDigits, SizeLf, Data, DataCr, DataLf, LastCr, LastLf, Done, Bad };

    Phase phase_ = Phase::SizeDigits;
    int digits_ = 0;
    uint64_t chunkSize_ = 0;
    uint64_t remaining_ = 0;
    uint64_t consumed_ = 0;
};

}  // namespace QelCommon
