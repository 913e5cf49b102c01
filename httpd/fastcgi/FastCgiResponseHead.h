// Turns the CGI response head a FastCGI responder writes on STDOUT (a
// "Status" line and header lines, no status line of its own) into the
// HTTP/1.1 head for the client, and decides how the body is framed and
// whether the connection can stay open after it.
//
// The connection stays open only when the client can find the end of the
// body: a declared length, the server's own chunking, or no body at all
// (HEAD, 204, 304). A body without a length for an HTTP/1.0 client ends
// with the connection. The responder's own framing and connection fields
// (Transfer-Encoding, Connection, Keep-Alive and the like) are dropped:
// the server frames every body itself.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace QelHttpd::FastCgi {

enum class BodyFraming {
    Length,      // exactly Length bytes; more are dropped
    Chunked,     // the server chunks what the responder writes
    UntilClose,  // relayed as it comes; the connection ends the body
    None,        // no body bytes at all
};

struct ResponseHead {
    // False when the responder's head cannot be answered (a status that is
    // not a code 200-599, or Content-Length values that disagree): the
    // client gets the canned 502 instead.
    bool Valid = false;
    std::string Text;
    int Status = 200;
    // The responder named the status, which the access log then records.
    bool StatusGiven = false;
    BodyFraming Framing = BodyFraming::None;
    int64_t Length = -1;
    bool KeepAlive = false;
};

class FastCgiResponseHead {
public:
    // The head is looked for in the first 12288 bytes of output; output of
    // 8193 bytes or more without one is refused.
    static constexpr std::size_t kSearchLimit = 12288;
    static constexpr std::size_t kMaxPending = 8193;

    // The size of the CGI head (through its empty line) at the start of
    // output; 0 while it is not complete.
    static std::size_t HeadSize(std::span<const uint8_t> output) noexcept;

    // cgiHead: the head through its empty line. keepAlive: the client
    // connection may stay open as far as the request goes.
    static ResponseHead Convert(std::span<const uint8_t> cgiHead, std::string_view method,
                                std::string_view protocol, bool keepAlive);

    // A "Status" value: a code 200-599, alone or followed by a blank and a
    // reason of printable characters; none otherwise.
    static std::optional<int> ParseStatus(std::string_view text) noexcept;

    // "Qel/" and the program version.
    static const std::string& ServerText();
};

}  // namespace QelHttpd::FastCgi
