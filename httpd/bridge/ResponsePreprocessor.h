// Follows one upstream response through the relay: finds its head, decides
// how its body is framed and tells the relay how many of the buffered bytes
// to forward and when the response is complete, so the client connection
// is kept only after a whole response and never gets a byte beyond it.
//
// Framing: HEAD, 204 and 304 have no body; "chunked" as the last transfer
// coding ends where the chunk scanner says; otherwise Content-Length; else
// the body runs until the upstream closes (relayed chunked to an HTTP/1.1
// client). A 1xx other than an accepted 101
// is forwarded as an interim head and the next head is the response. What
// cannot be framed safely (no HTTP/1.x status line, a head the header table
// refuses, Content-Length beside Transfer-Encoding, a chunked body the
// scanner refuses) is relayed until the upstream closes, and the client
// connection is closed after it.
#pragma once

#include "common/ChunkedBodyScanner.h"
#include "httpd/logging/AccessLogInfo.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace QelHttpd::Bridge {

class ResponsePreprocessor {
public:
    // A response head has to end within this many bytes.
    static constexpr size_t kMaxHeadBytes = 8192;

    enum Code : int {
        NeedMore = 1,  // keep the bytes and read more behind them
        Forward = 2,   // forward ForwardBytes; the response goes on
        Complete = 3,  // forward ForwardBytes; the response ends there
    };
    struct Result {
        Code Status = NeedMore;
        // Bytes from the start of the span to send to the client; the rest
        // is looked at again (Forward) or dropped (Complete).
        size_t ForwardBytes = 0;
    };

    // record: written once, when the status of the final head is known
    // (may be null). keepAlive: the client connection may be kept at all.
    ResponsePreprocessor(std::unique_ptr<Log::AccessLogInfo> record, bool upgradeRequested, bool keepAlive,
                         bool headRequest) noexcept;

    // The client reads HTTP/1.1: a body the upstream ends by closing is
    // relayed chunked, so a cut stays visible as one. Set before the head.
    void ChunkUntilClose(bool value) noexcept { chunkUntilClose_ = value; }

    // pending: the bytes not yet consumed, first one first. Consumes
    // exactly ForwardBytes of them (none with NeedMore).
    Result Parse(std::span<const uint8_t> pending);

    // The status line and head of the final response were seen (or the
    // response is relayed raw): the response proper has started.
    bool FinalHeadSeen() const noexcept { return mode_ != Mode::Head; }
    bool IsComplete() const noexcept { return mode_ == Mode::Done; }
    // Relayed until the upstream closes; that close completes it.
    bool UntilClose() const noexcept { return mode_ == Mode::UntilClose; }
    bool Tunnel() const noexcept { return mode_ == Mode::Tunnel; }
    bool Chunked() const noexcept { return mode_ == Mode::Chunked; }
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
    // Length of the final head when it was parsed whole and may be edited
    // before it goes out; 0 for a head relayed raw or not yet seen.
    size_t FinalHeadLength() const noexcept { return finalHeadLength_; }
    // The final status code; 0 before it is known.
    int Status() const noexcept { return status_; }
    bool UpgradeRequested() const noexcept { return upgradeRequested_; }
    Log::AccessLogInfo* Record() const noexcept { return record_.get(); }

private:
    enum class Mode { Head, Length, Chunked, UntilClose, Tunnel, Done };

    Result ParseHttpHeader(std::span<const uint8_t> pending);
    Result Body(std::span<const uint8_t> body, size_t already);
    Result Raw(size_t size);
    void Log(int status);

    std::unique_ptr<Log::AccessLogInfo> record_;
    QelCommon::ChunkedBodyScanner scanner_;
    int64_t remaining_ = -1;
    int64_t contentLength_ = -1;
    int status_ = 0;
    Mode mode_ = Mode::Head;
    bool upgradeRequested_;
    bool keepAlive_;
    bool headRequest_;
    bool chunkUntilClose_ = false;
    bool chunkedOut_ = false;
    size_t finalHeadLength_ = 0;
};

}  // namespace QelHttpd::Bridge
