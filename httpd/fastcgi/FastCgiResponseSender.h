// The client side of one FastCGI response: collects STDOUT until the CGI
// head is complete, converts it (FastCgiResponseHead), then frames the body
// as the head decided. It only produces bytes: the worker sends Output()
// and reports a failed send with MarkFailed, so output of several records
// can go out in one send.
#pragma once

#include "httpd/fastcgi/FastCgiResponseHead.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace QelHttpd::FastCgi {

class FastCgiResponseSender {
public:
    // Output held back for one send is sent once it reaches this size.
    static constexpr std::size_t kFlushAbove = 65536;

    // keepAlive: the client connection may stay open as far as the
    // request goes.
    FastCgiResponseSender(std::string method, std::string protocol, bool keepAlive);

    // Relays STDOUT bytes. -2: failed or abandoned (the head was refused
    // and a 502 produced instead); -1: more output expected; 0: the body
    // is complete.
    int Write(std::span<const uint8_t> data);
    // The output ended in order (END_REQUEST with both statuses 0): the
    // closing chunk, or a 502 when no head was ever produced.
    void Finish();
    // The output ended out of order: the body stays as far as it went,
    // without a closing chunk, and the connection closes.
    void Break() noexcept { keepAlive_ = false; }
    // A canned answer instead of a response (before any head only); cut
    // after its head for HEAD.
    void Canned(std::span<const uint8_t> answer, int status);

    std::vector<uint8_t>& Output() noexcept { return output_; }
    void OutputSent() noexcept { output_.clear(); }
    // A send to the client failed: nothing more goes out.
    void MarkFailed() noexcept
    {
        failed_ = true;
        keepAlive_ = false;
        output_.clear();
    }

    bool HeadSent() const noexcept { return headSent_; }
    bool Failed() const noexcept { return failed_; }
    // The connection can carry the next request once the output is sent.
    bool KeepAlive() const noexcept { return keepAlive_ && !failed_; }
    // The status the access log records; -1 leaves it as it is.
    int LogStatus() const noexcept { return logStatus_; }
    BodyFraming Framing() const noexcept { return framing_; }

private:
    void ProduceHead();
    void Body(std::span<const uint8_t> data);
    int Result() const noexcept;

    std::string method_;
    std::string protocol_;
    std::vector<uint8_t> pending_;
    std::vector<uint8_t> output_;
    // Body bytes still expected: -1 no declared length, -2 abandoned.
    int64_t remaining_ = -1;
    int logStatus_ = -1;
    BodyFraming framing_ = BodyFraming::None;
    bool keepAlive_;
    bool headSent_ = false;
    bool failed_ = false;
};

}  // namespace QelHttpd::FastCgi
