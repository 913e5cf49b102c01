// Fuzzes the session-state frame reader. The input is received in pieces
// whose sizes come from its first byte; every request the reader hands out
// must lie inside the bytes received, re-encode to the same frame, and a
// broken reader must stay broken.
#include "fuzz/FuzzCheck.h"
#include "stated/StateProtocol.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

using namespace QelState;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const std::size_t step = data[0] % 64 + 1;
    const uint8_t* input = data + 1;
    const std::size_t length = size - 1;

    FrameReader reader;
    std::vector<uint8_t> reencoded;
    std::size_t at = 0;
    for (;;) {
        Request r;
        FrameReader::Result result;
        while ((result = reader.Next(r)) == FrameReader::Result::Ready) {
            FUZZ_CHECK(!r.key.empty());
            FUZZ_CHECK(r.op == Op::Set || r.value.empty());
            FUZZ_CHECK(AppendRequest(reencoded, r.op, r.key, r.value));
        }
        if (result == FrameReader::Result::Broken) {
            FUZZ_CHECK(reader.Next(r) == FrameReader::Result::Broken);
            break;
        }
        if (at == length)
            break;
        auto space = reader.Space();
        FUZZ_CHECK(!space.empty() && space.size() <= kMaxFrame);
        const std::size_t n = std::min({step, space.size(), length - at});
        std::memcpy(space.data(), input + at, n);
        reader.Commit(n);
        at += n;
    }
    // What was taken re-encodes to exactly the bytes it came from.
    FUZZ_CHECK(reencoded.size() <= at);
    FUZZ_CHECK(std::equal(reencoded.begin(), reencoded.end(), input));
    return 0;
}
