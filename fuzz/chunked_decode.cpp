// The chunked decoder fed in random-sized pieces, and the end-of-body
// scanner fed in other pieces: they must agree on whether and where a body
// ends, and the decoded payload must not depend on how the input was cut.
#include <cstdint>
#include <span>
#include <vector>

#include "common/ChunkedBodyScanner.h"
#include "common/HttpChunkedHelper.h"
#include "fuzz/FuzzCheck.h"
#include "fuzz/XorShift.h"

using namespace QelCommon;

namespace {

struct Pieces {
    XorShift32 random;
    size_t Next()
    {
        const uint32_t state = random.Next();
        uint32_t r = state % 100;
        if (r < 40)
            return 1 + state % 4;
        if (r < 90)
            return 1 + state % 32;
        return 1 + state % 4096;
    }
};

enum class Outcome { Open, End, Bad };

struct DecodeResult {
    Outcome outcome = Outcome::Open;
    size_t end = 0;
    std::vector<uint8_t> payload;
};

DecodeResult RunDecoder(std::span<const uint8_t> body, uint32_t seed)
{
    DecodeResult r;
    HttpChunkedHelper::Decoder d;
    Pieces pieces{{seed | 1}};
    size_t at = 0;
    while (at < body.size()) {
        size_t n = std::min(pieces.Next(), body.size() - at);
        auto out = d.Decode(body.subspan(at, n));
        r.payload.insert(r.payload.end(), out.begin(), out.end());
        at += n;
        if (d.IsComplete) {
            FUZZ_CHECK(!d.BadFormat);
            FUZZ_CHECK(d.BytesAfterEnd() <= n);
            r.outcome = Outcome::End;
            r.end = at - d.BytesAfterEnd();
            FUZZ_CHECK(d.Decode(body.subspan(at)).empty());
            return r;
        }
        if (d.BadFormat) {
            FUZZ_CHECK(out.empty());
            r.outcome = Outcome::Bad;
            return r;
        }
    }
    return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2)
        return 0;
    const uint32_t seed = data[0] | data[1] << 8;
    std::span<const uint8_t> body(data + 2, size - 2);

    DecodeResult a = RunDecoder(body, seed);
    DecodeResult b = RunDecoder(body, ~seed);
    DecodeResult whole;
    {
        HttpChunkedHelper::Decoder d;
        whole.payload = d.Decode(body);
        whole.outcome = d.IsComplete ? Outcome::End : d.BadFormat ? Outcome::Bad : Outcome::Open;
        if (d.IsComplete)
            whole.end = body.size() - d.BytesAfterEnd();
    }
    // The cut of the input changes nothing once the decoder has decided.
    if (a.outcome != Outcome::Open && b.outcome != Outcome::Open) {
        FUZZ_CHECK(a.outcome == b.outcome);
        FUZZ_CHECK(a.end == b.end);
    }
    if (a.outcome == Outcome::End) {
        FUZZ_CHECK(b.outcome == Outcome::End && whole.outcome == Outcome::End);
        FUZZ_CHECK(a.payload == b.payload && a.payload == whole.payload);
        FUZZ_CHECK(a.end == whole.end);
    }

    ChunkedBodyScanner scanner;
    Pieces pieces{{(seed * 2654435761u) | 1}};
    Outcome scanned = Outcome::Open;
    size_t scanEnd = 0;
    for (size_t at = 0; at < body.size();) {
        size_t n = std::min(pieces.Next(), body.size() - at);
        auto r = scanner.Feed(body.subspan(at, n));
        if (r.Status == ChunkedBodyScanner::State::End) {
            FUZZ_CHECK(r.EndOffset > 0 && r.EndOffset <= n);
            scanned = Outcome::End;
            scanEnd = at + r.EndOffset;
            FUZZ_CHECK(scanner.BodyLength() == scanEnd);
            break;
        }
        if (r.Status == ChunkedBodyScanner::State::BadFormat) {
            scanned = Outcome::Bad;
            break;
        }
        at += n;
    }
    // Both follow one syntax: the same end, and a body one finds broken is
    // never complete for the other. The decoder may still wait for the rest
    // of a chunk that the scanner has already found broken.
    FUZZ_CHECK((scanned == Outcome::End) == (whole.outcome == Outcome::End));
    if (scanned == Outcome::End)
        FUZZ_CHECK(scanEnd == whole.end);
    if (whole.outcome == Outcome::Bad || a.outcome == Outcome::Bad)
        FUZZ_CHECK(scanned == Outcome::Bad);
    if (scanned == Outcome::Open)
        FUZZ_CHECK(whole.outcome == Outcome::Open && a.outcome == Outcome::Open);

    HttpChunkedHelper::IsEndChunked(body, 0, static_cast<int>(body.size()));
    return 0;
}
