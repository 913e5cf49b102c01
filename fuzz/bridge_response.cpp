// The relay's response path on arbitrary upstream bytes: the response
// framing fed in random-sized pieces into a 32 KB relay buffer (2048 bytes
// kept free until the head is parsed), and the proxy's Location rewrite on
// every complete head. The buffer is never written past its end, nothing is
// forwarded that was not buffered, every head goes out as HTTP/1.1 (as it
// lay exactly when the relay would write it so), and a
// Content-Length body never yields more than its length.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "fuzz/FuzzCheck.h"
#include "httpd/bridge/ResponsePreprocessor.h"
#include "httpd/proxy/ResponseHandler.h"

using namespace QelHttpd::Bridge;

namespace {

constexpr size_t kBuffer = 32768;
constexpr size_t kReserve = 2048;

size_t NextPiece(uint32_t& state)
{
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    const uint32_t r = state % 100;
    if (r < 40)
        return 1 + state % 8;
    if (r < 90)
        return 1 + state % 512;
    return 1 + state % 16384;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2)
        return 0;
    const uint8_t flags = data[0];
    uint32_t seed = 0x9E3779B9u ^ (uint32_t(data[1]) * 2654435761u);
    const std::span<const uint8_t> input(data + 2, size - 2);

    ConnectedTarget target;
    target.Host = "backend";
    target.Port = (flags & 8) ? 8080 : 80;
    target.Path = (flags & 16) ? "/base" : "/";
    target.VirtualPath = (flags & 32) ? "/api" : "/";
    const ResponseHandler rewrite(target, "site.test", (flags & 64) ? "https" : "http");
    ResponsePreprocessor response(nullptr, flags & 1, flags & 2, flags & 4);
    response.ForClient((flags & 128) == 0);

    std::vector<uint8_t> buffer(kBuffer + 64, 0xA5);  // a guard after the relay buffer
    const std::span<uint8_t> relay(buffer.data(), kBuffer);
    size_t pending = 0;
    size_t at = 0;
    bool done = false;
    while (at < input.size() && !done) {
        const size_t reserve = response.FinalHeadSeen() ? 0 : kReserve;
        if (pending + reserve >= kBuffer)
            break;  // the relay treats a full buffer as the upstream's end
        const size_t n = std::min({NextPiece(seed), input.size() - at, kBuffer - reserve - pending});
        std::memcpy(relay.data() + pending, input.data() + at, n);
        pending += n;
        at += n;
        for (;;) {
            if (!response.FinalHeadSeen()) {
                size_t length = pending;
                const bool fits = rewrite.ParseLocation(relay, length);
                FUZZ_CHECK(length <= kBuffer);
                if (!fits) {
                    FUZZ_CHECK(length == pending);
                    done = true;
                    break;
                }
                pending = length;
            }
            const auto result = response.Parse(std::span<uint8_t>(relay.data(), pending));
            FUZZ_CHECK(result.Consumed <= pending && result.Head <= result.Consumed);
            FUZZ_CHECK(result.Body.empty() || (result.Body.data() >= relay.data() &&
                                               result.Body.data() + result.Body.size() <= relay.data() + pending));
            FUZZ_CHECK(response.ContentLength() < 0 || response.LengthBodyBytes() <= response.ContentLength());
            if (result.Head > 0) {
                std::vector<uint8_t> head;
                const std::span<const uint8_t> lying(relay.data(), result.Head);
                response.RenderHead(lying, (flags & 128) != 0, head);
                FUZZ_CHECK(head.size() >= 12 && std::memcmp(head.data(), "HTTP/1.1 ", 9) == 0);
                // A head sent as it lies is exactly the one the relay would write.
                FUZZ_CHECK(response.HeadGoesAsIs(lying, (flags & 128) != 0) ==
                           std::equal(head.begin(), head.end(), lying.begin(), lying.end()));
                // Written into the relay buffer's free end: the same head, or nothing.
                const size_t written =
                    response.RenderHeadInto(lying, (flags & 128) != 0, std::span<uint8_t>(relay).subspan(pending));
                FUZZ_CHECK(written == 0 ||
                           (written == head.size() && std::equal(head.begin(), head.end(), relay.data() + pending)));
            }
            if (result.Status == ResponsePreprocessor::NeedMore) {
                FUZZ_CHECK(result.Consumed == 0);
                break;
            }
            if (result.Status == ResponsePreprocessor::Refused || result.Status == ResponsePreprocessor::Cut) {
                FUZZ_CHECK(result.Consumed == 0 && result.Body.empty());
                done = true;
                break;
            }
            if (result.Status == ResponsePreprocessor::Complete) {
                FUZZ_CHECK(response.IsComplete());
                FUZZ_CHECK(response.Parse(std::span<uint8_t>(relay.data(), pending)).Consumed == 0);
                done = true;
                break;
            }
            const size_t rest = pending - result.Consumed;
            std::memmove(relay.data(), relay.data() + result.Consumed, rest);
            pending = rest;
            if (rest == 0 || result.Consumed == 0)
                break;
        }
    }
    for (size_t i = kBuffer; i < buffer.size(); ++i)
        FUZZ_CHECK(buffer[i] == 0xA5);
    return 0;
}
