// Reads a request head with asynchronous receives, checks it, turns it into
// a RequestData, answers an expectation of 100-continue and hands the
// context to the router.
#pragma once

#include "httpd/connection/RequestContext.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

namespace QelHttpd {

// A request refused with 403 (an unsafe path, an escaped '?').
class IllegalRequestError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A request line that cannot be split (501 or 505).
class FirstLineSplitError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class RequestPreprocessor {
public:
    static constexpr int32_t kMinRequestBytes = 18;
    static constexpr int32_t kMaxHeadBytes = 15872;
    static constexpr int32_t kMaxFirstLine = 6144;
    static constexpr std::string_view kContinue100 = "HTTP/1.1 100 Continue\r\n\r\n";

    // Waits of the head reader; the defaults are the server's, tests
    // shorten them. Receive waits below 2 s would be taken as 30 s by the
    // socket, so the reader never asks for less than 2 s.
    struct Limits {
        uint32_t FirstWaitSec = 15;      // the first receive of a head
        uint32_t NextWaitSec = 4;        // each further receive of it
        // The whole head from its first byte: this long, one second more
        // per HeadBytesPerSecond bytes received, never above HeadMaxMsec.
        int64_t HeadDeadlineMsec = 20000;
        int64_t HeadBytesPerSecond = 500;
        int64_t HeadMaxMsec = 40000;
    };
    static Limits GetLimits() noexcept;
    static void SetLimits(const Limits& limits) noexcept;

    enum class PathVerdict { Safe, Unsafe, ControlByte };

    static void ParseData(const std::shared_ptr<RequestContext>& context);
    static void Recv(const std::shared_ptr<RequestContext>& context);
    // toDeadline: the receive waited until the head's deadline, so its
    // time-out ends the head with a 408 rather than a silent close.
    static void RecvComplete(int received, const std::shared_ptr<RequestContext>& context, bool toDeadline = false);
    static void RealParseRequestBytes(RequestContext& context, int headLength);
    // Sends the interim answer, then routes the request; a failed send
    // ends the connection with the parse-error answer. Never waits.
    static void SendContinue100(const std::shared_ptr<RequestContext>& context);
    // Index of the first '?', -1 without one. Throws IllegalRequestError
    // when an escaped '?' (%3f) comes before it.
    static int QueryStringIndex(std::span<const uint8_t> url);
    // The normalised path, or false for a path that leaves the root or
    // names a scheme or a drive. A decoded NUL or control byte also gives
    // false; CheckPath tells it apart.
    static bool TryGetSafePath(std::string_view path, std::string& safePath);
    static PathVerdict CheckPath(std::string_view path, std::string& safePath);

private:
    static void SendAndClose(const std::shared_ptr<RequestContext>& context, std::span<const uint8_t> bytes,
                             uint32_t timeoutSec, bool free);
    // Milliseconds left for the head being read (its first byte came).
    static int64_t HeadLeftMsec(const RequestContext& context, const Limits& limits, int64_t nowMsec);
    static void AnswerParseError(const std::shared_ptr<RequestContext>& context, std::exception_ptr error);
    static void Rewrite100Head(RequestContext& context);
    static void RouteAfterContinue(const std::shared_ptr<RequestContext>& context);
};

}  // namespace QelHttpd
