// One upstream response head (interim or final), read where it lies in the
// relay buffer: checked line by line as a proxy must before it frames or
// forwards anything by it, and written out again for the client with the
// relay's own version, connection line and framing fields. Any number of
// lines; the caller bounds the size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace QelHttpd::Bridge {

class ResponseHead {
public:
    enum class Outcome { NeedMore, Whole, Bad };

    // Reads the head at the start of bytes. Bad: Problem() says why.
    Outcome Read(std::span<const uint8_t> bytes);

    size_t Length() const noexcept { return length_; }
    int Status() const noexcept { return status_; }
    bool Http11() const noexcept { return http11_; }
    std::string_view Problem() const noexcept { return problem_; }
    // -1 without a Content-Length field.
    int64_t ContentLength() const noexcept { return contentLength_; }
    bool HasTransferEncoding() const noexcept { return hasTransferEncoding_; }
    // The Transfer-Encoding lines together name chunked and nothing else,
    // once: the only coding the relay frames without decoding.
    bool OnlyChunked() const noexcept { return codings_ == 1 && chunked_ == 1; }
    bool HasConnection() const noexcept { return hasConnection_; }
    bool ConnectionClose() const noexcept { return connectionClose_; }

    struct Rendering {
        bool Switching = false;       // a 101: its Connection and Upgrade fields go with it
        bool Interim = false;         // a 1xx: no connection line of ours
        bool Close = false;           // "Connection: close"
        bool KeepAliveLine = false;   // "Connection: keep-alive" (a kept HTTP/1.0 client)
        bool DropTransferEncoding = false;
        bool KeepTrailer = false;     // the trailer section goes to the client
        bool AddChunked = false;      // "Transfer-Encoding: chunked" of the relay's own chunks
        bool DropFraming = false;     // a 1xx or 204: neither Content-Length nor Transfer-Encoding
    };
    // head: the bytes Read found whole (Length() of them). Appends the
    // client's head: status line as HTTP/1.1, hop-by-hop fields left out.
    void Render(std::span<const uint8_t> head, const Rendering& how, std::vector<uint8_t>& out) const;
    // The same written into room (which must not overlap head); the bytes
    // written, 0 when they do not fit.
    size_t RenderInto(std::span<const uint8_t> head, const Rendering& how, std::span<uint8_t> room) const;
    // Render would write exactly the bytes of head: they may go to the
    // client where they lie.
    bool RendersAsIs(std::span<const uint8_t> head, const Rendering& how) const;

private:
    template <class Sink>
    void RenderTo(std::span<const uint8_t> head, const Rendering& how, Sink& sink) const;
    bool Bad(std::string_view why) noexcept;
    bool Field(std::string_view name, std::string_view value);
    bool HopByHop(std::string_view name, bool switching) const;

    size_t length_ = 0;
    int status_ = 0;
    bool http11_ = false;
    std::string_view problem_;
    int64_t contentLength_ = -1;
    bool hasTransferEncoding_ = false;
    int codings_ = 0;  // transfer codings named, all lines counted
    int chunked_ = 0;  // of them chunked
    bool hasConnection_ = false;
    bool connectionClose_ = false;
    // The values of the Connection lines joined by commas: a usual one
    // ("keep-alive", "close") takes no allocation.
    std::string connectionList_;
};

}  // namespace QelHttpd::Bridge
