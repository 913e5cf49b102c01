// Follows one upstream response through the relay: checks each of its
// heads, decides how its body is framed and tells the relay what of the
// buffered bytes goes to the client and when the response is complete, so
// the client connection is kept only after a whole response and never gets
// a byte beyond it, nor framing it would read otherwise than we do.
//
// Every head, interim or final, is checked (ResponseHead); one that is not
// sound is refused, and the client gets a 502 instead. A 1xx other than an
// accepted 101 is forwarded as an interim head (not to an HTTP/1.0 client)
// and the next head is the response. Framing: HEAD, 204 and 304 have no
// body; "chunked", the only transfer coding taken, ends where its chunks
// say (the chunks are removed for an HTTP/1.0 client); otherwise
// Content-Length; else the body runs until the upstream closes (relayed
// chunked to an HTTP/1.1 client). A chunked body whose syntax breaks is
// cut there. 1xx and 204 heads go out without framing fields.
#pragma once

#include "httpd/bridge/ResponseChunks.h"
#include "httpd/bridge/ResponseHead.h"
#include "httpd/logging/AccessLogInfo.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

namespace QelHttpd::Bridge {

class ResponsePreprocessor {
public:
    // A response head has to end within the relay buffer's room before the
    // head is parsed (the buffer less what a rewritten Location may need).
    static constexpr size_t kMaxHeadBytes = 32768 - 2048;

    enum Code : int {
        NeedMore = 1,  // keep the bytes and read more behind them
        Forward = 2,   // send the result; the response goes on
        Complete = 3,  // send the result; the response ends there
        Refused = 4,   // a head that is not sound (Problem()): nothing of it goes out
        Cut = 5,       // the body broke off: nothing more goes out, the response is unfinished
    };
    struct Result {
        Code Status = NeedMore;
        // Bytes from the start of the span used up; the rest is looked at
        // again (Forward) or dropped (Complete).
        size_t Consumed = 0;
        // A head of this length starts the span: it goes out as RenderHead
        // writes it. 0: none.
        size_t Head = 0;
        // Then these bytes (inside the span) go out.
        std::span<const uint8_t> Body;
    };

    // record: written once, when the status of the final head is known
    // (may be null). keepAlive: the client connection may be kept at all.
    ResponsePreprocessor(std::unique_ptr<Log::AccessLogInfo> record, bool upgradeRequested, bool keepAlive,
                         bool headRequest) noexcept;
    // The record goes back to this thread's spares for the next request.
    ~ResponsePreprocessor();
    ResponsePreprocessor(ResponsePreprocessor&&) noexcept = default;

    // The client reads HTTP/1.1 (the default): chunks are relayed, and a
    // body the upstream ends by closing is relayed chunked, so a cut stays
    // visible as one. An HTTP/1.0 client gets neither chunks nor interim
    // heads. Set before the head.
    void ForClient(bool http11) noexcept { clientHttp11_ = http11; }

    // pending: the bytes not yet consumed, first one first. Consumes
    // exactly Consumed of them (none with NeedMore). May move body bytes
    // inside the span (the chunks removed for an HTTP/1.0 client).
    Result Parse(std::span<uint8_t> pending);

    // Appends the client's version of the head a Result named (before the
    // next Parse). close: the client connection ends with this response.
    void RenderHead(std::span<const uint8_t> head, bool close, std::vector<uint8_t>& out) const;
    // The same into room; the bytes written, 0 when they do not fit.
    size_t RenderHeadInto(std::span<const uint8_t> head, bool close, std::span<uint8_t> room) const;
    // RenderHead would write exactly the bytes of head: they go out as they
    // lie, with no head of the relay's own.
    bool HeadGoesAsIs(std::span<const uint8_t> head, bool close) const;
    // Why a head was refused.
    std::string_view Problem() const noexcept { return problem_; }

    // The status line and head of the final response were seen: the
    // response proper has started.
    bool FinalHeadSeen() const noexcept { return mode_ != Mode::Head; }
    bool IsComplete() const noexcept { return mode_ == Mode::Done; }
    // Relayed until the upstream closes; only an orderly close completes it.
    bool UntilClose() const noexcept { return mode_ == Mode::UntilClose; }
    // The upstream's close ended such a body as whole.
    void EndAtClose() noexcept
    {
        if (mode_ == Mode::UntilClose)
            mode_ = Mode::Done;
    }
    bool Tunnel() const noexcept { return mode_ == Mode::Tunnel; }
    bool Chunked() const noexcept { return mode_ == Mode::Chunked || mode_ == Mode::Dechunk; }
    // The client connection may be kept once the response is complete.
    bool KeepAlive() const noexcept { return keepAlive_; }
    // Body bytes still owed by a Content-Length response.
    int64_t Remaining() const noexcept { return remaining_; }
    // The final head's Content-Length (-1 without one) and the body bytes
    // consumed under it: the second never passes the first.
    int64_t ContentLength() const noexcept { return contentLength_; }
    int64_t LengthBodyBytes() const noexcept { return contentLength_ < 0 ? 0 : contentLength_ - remaining_; }
    // The close-delimited body goes to the client in chunks (the head gets
    // "Transfer-Encoding: chunked"); its end is the last chunk.
    bool ChunkedOut() const noexcept { return chunkedOut_; }
    // The body reaches the client delimited by the close alone: a cut must
    // end the connection with a reset, or it would look whole.
    bool CloseDelimitedToClient() const noexcept { return closeDelimitedOut_; }
    // The final status code; 0 before it is known.
    int Status() const noexcept { return status_; }
    bool UpgradeRequested() const noexcept { return upgradeRequested_; }
    Log::AccessLogInfo* Record() const noexcept { return record_.get(); }

private:
    enum class Mode { Head, Length, Chunked, Dechunk, UntilClose, Tunnel, Done, Cut };

    Result ParseHead(std::span<uint8_t> pending);
    Result Refuse(std::string_view problem);
    Result Body(std::span<uint8_t> body);
    ResponseHead::Rendering HowToRender(bool close) const noexcept;
    void Log(int status);

    std::unique_ptr<Log::AccessLogInfo> record_;
    ResponseHead head_;
    ResponseChunks chunks_;
    std::string_view problem_;
    int64_t remaining_ = -1;
    int64_t contentLength_ = -1;
    int status_ = 0;
    Mode mode_ = Mode::Head;
    bool upgradeRequested_;
    bool keepAlive_;
    bool headRequest_;
    bool clientHttp11_ = true;
    bool chunkedOut_ = false;
    bool closeDelimitedOut_ = false;
    bool keepTrailer_ = false;
};

}  // namespace QelHttpd::Bridge
