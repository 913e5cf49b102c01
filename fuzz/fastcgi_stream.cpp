// A FastCGI responder's byte stream, cut into records in random-sized
// pieces and relayed as the worker relays it: STDOUT through the response
// sender, END_REQUEST ending the output. Whatever the responder sends, the
// client gets at most one head with a valid status line, and a body that is
// exactly the responder's body bytes, framed as the head says: never a byte
// beyond the declared length, none at all where there must be no body,
// well-formed chunks where the server chunks.
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/HttpSyntax.h"
#include "fuzz/FuzzCheck.h"
#include "fuzz/XorShift.h"
#include "httpd/connection/CannedAnswer.h"
#include "httpd/connection/HttpdHttpHandles.h"
#include "httpd/fastcgi/FastCgiRecord.h"
#include "httpd/fastcgi/FastCgiResponseSender.h"

using namespace QelHttpd;
using namespace QelHttpd::FastCgi;

namespace {

// Records with another id are cut from the stream like the rest, but nothing in them reaches the
// sender or the expected body.
constexpr uint16_t kRequestId = 1;

// Piece sizes, never zero so the feeding loop always advances. About seven draws in ten give 1 to
// 16 bytes, which splits record headers; the others reach up to 70000, which can bring several
// records at once. State 23 gives 1 + 23 % 16 = 8, state 28 gives 1 + 28 = 29.
struct Pieces {
    XorShift32 random;
    size_t Next()
    {
        const uint32_t state = random.Next();
        return state % 10 < 7 ? 1 + state % 16 : 1 + state % 70000;
    }
};

std::string_view Text(std::span<const uint8_t> b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

// A canned answer as the client would get it for the method.
bool IsCanned(std::string_view out, std::string_view method)
{
    // The whole output has to equal the page, so a page appended to a response already begun does
    // not count as canned.
    for (const auto page : {Httpd::HttpdHttpHandles::Error502(), Httpd::HttpdHttpHandles::HttpHandle_504()}) {
        if (out == Text(page.first(AnswerSize(method, page))))
            return true;
    }
    return false;
}

void CheckStatusLine(std::string_view line)
{
    // The prefix takes 9 characters and the code 3, hence the minimum of 12. An HTTP/1.0 client
    // gets HTTP/1.1 here too.
    FUZZ_CHECK(line.starts_with("HTTP/1.1 ") && line.size() >= 12);
    const std::string_view code = line.substr(9, 3);
    for (const char c : code)
        FUZZ_CHECK(c >= '0' && c <= '9');
    // Comparing as text matches numeric order because both sides are three digits; interim 1xx
    // codes fail.
    FUZZ_CHECK(code >= "200" && code <= "599");
    if (line.size() > 12) {
        FUZZ_CHECK(line[12] == ' ');
        for (const char c : line.substr(13))
            FUZZ_CHECK(c == '\t' || (c >= 0x20 && c <= 0x7E));
    }
}

// The header lines; the value of Content-Length when there is one.
int64_t CheckHeaderLines(std::string_view lines)
{
    // -1 stands for no Content-Length, which the Length framing check then refuses.
    int64_t length = -1;
    int lengths = 0;
    while (!lines.empty()) {
        const size_t end = lines.find("\r\n");
        FUZZ_CHECK(end != std::string_view::npos);
        const std::string_view line = lines.substr(0, end);
        lines.remove_prefix(end + 2);
        const size_t colon = line.find(':');
        FUZZ_CHECK(colon != std::string_view::npos);
        const std::string_view name = line.substr(0, colon);
        FUZZ_CHECK(QelCommon::HttpSyntax::IsToken(name));
        FUZZ_CHECK(line.find('\n') == std::string_view::npos && line.find('\r') == std::string_view::npos);
        std::string lower(name);
        for (char& c : lower)
            c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
        if (lower == "content-length") {
            ++lengths;
            // Skips the colon and one space. A value that does not start as a number throws, and
            // nothing here catches it, so the run fails.
            length = std::stoll(std::string(line.substr(colon + 2)));
        }
    }
    FUZZ_CHECK(lengths <= 1);
    return length;
}

// The payload of a chunked body; `closed` when it ends with the last chunk.
std::string Dechunk(std::string_view body, bool& closed)
{
    std::string payload;
    closed = false;
    while (!body.empty()) {
        const size_t end = body.find("\r\n");
        // A chunk starts with a hex size that may not be empty: "5", CRLF, "hello", CRLF adds five
        // bytes to the payload.
        FUZZ_CHECK(end != std::string_view::npos && end > 0);
        const size_t size = std::stoul(std::string(body.substr(0, end)), nullptr, 16);
        body.remove_prefix(end + 2);
        if (size == 0) {
            // Just the blank line may follow the zero chunk: no trailers and no stray bytes.
            FUZZ_CHECK(body == "\r\n");
            closed = true;
            return payload;
        }
        FUZZ_CHECK(body.size() >= size + 2 && body.substr(size, 2) == "\r\n");
        payload.append(body.substr(0, size));
        body.remove_prefix(size + 2);
    }
    // The body ran out between chunks without the zero chunk, so `closed` stays false; a chunk cut
    // in the middle has already failed above.
    return payload;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 3)
        return 0;
    const std::string_view method = data[0] & 1 ? "HEAD" : "GET";
    const std::string_view protocol = data[0] & 2 ? "HTTP/1.0" : "HTTP/1.1";
    // The low bit is forced on because a xorshift generator seeded with zero yields zeros forever.
    // Bytes 0x34 0x12 give 0x1235.
    Pieces pieces{{uint32_t(data[1] | data[2] << 8) | 1}};
    const std::span<const uint8_t> stream(data + 3, size - 3);

    FastCgiResponseSender sender(std::string(method), std::string(protocol), true);
    std::string output;
    std::string stdoutBytes;
    // Bytes received but not yet cut into records.
    std::vector<uint8_t> held;
    bool finished = false;
    bool stopped = false;
    for (size_t at = 0; at < stream.size() && !stopped;) {
        const size_t n = std::min(pieces.Next(), stream.size() - at);
        held.insert(held.end(), stream.begin() + long(at), stream.begin() + long(at + n));
        at += n;
        size_t used = 0;
        size_t begin = 0;
        while (!stopped) {
            const auto record = Record::TryCut(std::span<const uint8_t>(held).subspan(begin), used);
            if (!record)
                break;
            begin += used;
            FUZZ_CHECK(used <= Record::kMaxWireSize);
            // The record's bytes are already counted in `begin`, so skipping it cannot loop on the
            // same record.
            if (record->RequestId() != kRequestId)
                continue;
            // An empty STDOUT record just marks the end of that stream, so it is not relayed;
            // END_REQUEST decides how the response ends.
            if (record->Type() == uint8_t(RecordType::Stdout) && !record->Content().empty()) {
                stdoutBytes.append(Text(record->Content()));
                // The bytes join the expected body before the sender judges them; a result of -2
                // ends the relay with later records unread.
                stopped = sender.Write(record->Content()) == -2;
            } else if (record->Type() == uint8_t(RecordType::EndRequest)) {
                // The two status fields take the first five bytes of the body, so a shorter record
                // is not parsed and counts as a failure.
                if (record->Content().size() >= 5 && ParseEndRequestBody(record->Content()).AppStatus == 0 &&
                    ParseEndRequestBody(record->Content()).ProtocolStatus == 0) {
                    sender.Finish();
                    finished = true;
                } else if (sender.HeadSent()) {
                    // Part of the response is already out and cannot be replaced by an error page,
                    // so it is broken off instead.
                    sender.Break();
                } else {
                    sender.Canned(Httpd::HttpdHttpHandles::Error502(), 502);
                }
                stopped = true;
            } else if (record->Type() == uint8_t(RecordType::AbortRequest)) {
                // Neither finishes nor breaks the response, so `finished` stays false and the body
                // may be incomplete.
                stopped = true;
            }
        }
        // Erasing once per piece keeps `begin` valid during the cutting and leaves a partial
        // record at the front for the next piece.
        held.erase(held.begin(), held.begin() + long(begin));
        // What the worker would send before reading on.
        output.append(Text(sender.Output()));
        // Must follow the append: the checks below rely on each output byte being collected once.
        sender.OutputSent();
    }
    output.append(Text(sender.Output()));

    if (output.empty()) {
        FUZZ_CHECK(!sender.HeadSent());
        return 0;
    }
    FUZZ_CHECK(sender.HeadSent());
    // Tested before the framing checks, since a canned body has nothing to do with the responder's
    // bytes.
    if (IsCanned(output, method)) {
        FUZZ_CHECK(!sender.KeepAlive());
        return 0;
    }
    const size_t headEnd = output.find("\r\n\r\n");
    FUZZ_CHECK(headEnd != std::string::npos);
    const size_t lineEnd = output.find("\r\n");
    CheckStatusLine(std::string_view(output).substr(0, lineEnd));
    // The count keeps the last header's CRLF but not the blank line. With lineEnd 12 and headEnd
    // 18 it takes 6 bytes from 14, "A: b" and its CRLF.
    const int64_t length = CheckHeaderLines(std::string_view(output).substr(lineEnd + 2, headEnd - lineEnd));
    const std::string_view body = std::string_view(output).substr(headEnd + 4);

    // The responder's body: what followed its head on STDOUT.
    const size_t cgiHead = FastCgiResponseHead::HeadSize(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(stdoutBytes.data()), stdoutBytes.size()));
    // A head that is not canned can only come from a complete responder head.
    FUZZ_CHECK(cgiHead > 0);
    const std::string_view responderBody = std::string_view(stdoutBytes).substr(cgiHead);

    switch (sender.Framing()) {
    case BodyFraming::None:
        FUZZ_CHECK(body.empty());
        break;
    case BodyFraming::Length:
        // A responder that stops early may leave the body short, and surplus bytes are dropped, so
        // the body is a prefix of what it sent.
        FUZZ_CHECK(length >= 0 && int64_t(body.size()) <= length);
        FUZZ_CHECK(responderBody.starts_with(body));
        // On a kept connection a short body would make the client read the next response as the
        // missing bytes.
        if (sender.KeepAlive() && finished)
            FUZZ_CHECK(int64_t(body.size()) == length);
        break;
    case BodyFraming::Chunked: {
        bool closed = false;
        const std::string payload = Dechunk(body, closed);
        FUZZ_CHECK(payload == responderBody);
        // The zero chunk may appear only after a successful end, so the client can tell a
        // truncated response from a whole one.
        FUZZ_CHECK(closed == finished);
        break;
    }
    case BodyFraming::UntilClose:
        FUZZ_CHECK(body == responderBody);
        // Closing the connection is what marks the end of this body.
        FUZZ_CHECK(!sender.KeepAlive());
        break;
    }
    return 0;
}
