/*
 * Parses the head of an upstream's HTTP/1.x response and writes it again for the client. Read
 * checks the status line and the header lines and hands each field to Field, which records what
 * concerns framing and the connection. Rendering needs a Read that returned Whole: RenderTo walks
 * the same bytes again and uses the recorded length and Connection list to decide which lines go
 * out. The sinks let this one walk append to a buffer, fill fixed room, or only compare.
 */
#include "httpd/bridge/ResponseHead.h"

#include "common/HttpSyntax.h"
#include "httpd/base/HttpdText.h"

#include <algorithm>
#include <charconv>
#include <cstring>

namespace QelHttpd::Bridge {

namespace {

constexpr std::string_view kVersion10 = "HTTP/1.0";
constexpr std::string_view kVersion11 = "HTTP/1.1";
// More digits could not be a length this side can count.
constexpr size_t kMaxLengthDigits = 18;

bool IsTokenChar(char c) noexcept
{
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
        return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Optional white space around a field value.
std::string_view TrimOws(std::string_view s) noexcept { return HttpdText::TrimChars(s, " \t"); }

using QelCommon::HttpSyntax::ForEachListElement;

// The line [at, its LF) without its CR; npos when its LF has not come.
size_t LineEnd(std::string_view text, size_t at, std::string_view& line) noexcept
{
    const size_t lf = text.find('\n', at);
    if (lf == std::string_view::npos)
        return lf;
    // A lone LF ends a line too. Only one CR is taken off, so another stays in the line for
    // HasControl to find.
    line = text.substr(at, lf - at);
    if (!line.empty() && line.back() == '\r')
        line.remove_suffix(1);
    return lf;
}

bool HasControl(std::string_view s) noexcept
{
    return s.find('\0') != std::string_view::npos || s.find('\r') != std::string_view::npos;
}

}  // namespace

bool ResponseHead::Bad(std::string_view why) noexcept
{
    problem_ = why;
    return false;
}

// Starts from a blank object each time, so after NeedMore the caller must pass the head again from
// its first byte, with more behind it.
ResponseHead::Outcome ResponseHead::Read(std::span<const uint8_t> bytes)
{
    *this = ResponseHead();
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    // Compares only what has come, up to 8 bytes: "HTT" may still become a status line, while a
    // different start fails without waiting for a line end.
    const std::string_view start = text.substr(0, kVersion10.size());
    if (!kVersion10.starts_with(start) && !kVersion11.starts_with(start)) {
        Bad("the response does not start with an HTTP/1.x status line");
        return Outcome::Bad;
    }
    std::string_view line;
    size_t lf = LineEnd(text, 0, line);
    if (lf == std::string_view::npos)
        return Outcome::NeedMore;
    const auto digit = [&](size_t i) { return line[i] >= '0' && line[i] <= '9'; };
    // The length test comes first because the digit checks read up to index 11; "HTTP/1.1 200" is
    // exactly 12 characters.
    if (line.size() < 12 || (!line.starts_with(kVersion10) && !line.starts_with(kVersion11)) || line[8] != ' ' ||
        !digit(9) || !digit(10) || !digit(11) || (line.size() > 12 && line[12] != ' ') || HasControl(line)) {
        Bad("the status line is not HTTP/1.x, a blank, three digits and a blank or the line end");
        return Outcome::Bad;
    }
    http11_ = line.starts_with(kVersion11);
    status_ = (line[9] - '0') * 100 + (line[10] - '0') * 10 + (line[11] - '0');
    if (status_ < 100 || status_ > 599) {
        Bad("the status code is outside 100-599");
        return Outcome::Bad;
    }
    size_t at = lf + 1;
    for (;;) {
        lf = LineEnd(text, at, line);
        if (lf == std::string_view::npos)
            return Outcome::NeedMore;
        at = lf + 1;
        if (line.empty())
            break;
        if (line.front() == ' ' || line.front() == '\t') {
            Bad("a header line is folded onto the one before");
            return Outcome::Bad;
        }
        const size_t colon = line.find(':');
        const std::string_view name = line.substr(0, colon);
        // A blank before the colon is refused as well, since it is no token character.
        if (colon == std::string_view::npos || name.empty() || !std::all_of(name.begin(), name.end(), IsTokenChar)) {
            Bad("a header line is not a valid field (a name of token characters, then the colon)");
            return Outcome::Bad;
        }
        const std::string_view value = TrimOws(line.substr(colon + 1));
        if (HasControl(value)) {
            Bad("a header value holds a NUL or a CR");
            return Outcome::Bad;
        }
        if (!Field(name, value))
            return Outcome::Bad;
    }
    // Checked after the loop because the two fields may come in either order. A length of 0 counts
    // as present.
    if (contentLength_ >= 0 && hasTransferEncoding_) {
        Bad("both Content-Length and Transfer-Encoding");
        return Outcome::Bad;
    }
    length_ = at;
    return Outcome::Whole;
}

bool ResponseHead::Field(std::string_view name, std::string_view value)
{
    if (HttpdText::EqualsNoCase(name, "Content-Length")) {
        bool ok = true;
        bool any = false;
        // All values must agree, also across repeated lines, since contentLength_ outlives the
        // call: "5, 5" gives 5, "5, 6" is refused. The callback cannot stop the walk, so `ok &&
        // Bad` keeps the first reason.
        ForEachListElement(value, [&](std::string_view element) {
            any = true;
            int64_t n = 0;
            const auto [end, ec] = std::from_chars(element.data(), element.data() + element.size(), n);
            // from_chars accepts a minus sign, hence the test of the first character; the end test
            // refuses "5x". A number of 18 digits fits an int64_t.
            if (element.size() > kMaxLengthDigits || element.front() < '0' || element.front() > '9' ||
                ec != std::errc() || end != element.data() + element.size()) {
                ok = ok && Bad("a Content-Length value is not a number of at most 18 digits");
                return;
            }
            if (contentLength_ >= 0 && contentLength_ != n) {
                ok = ok && Bad("differing Content-Length values");
                return;
            }
            contentLength_ = n;
        });
        if (!any)
            return Bad("an empty Content-Length value");
        return ok;
    }
    if (HttpdText::EqualsNoCase(name, "Transfer-Encoding")) {
        // Set even for an empty list, so the line still conflicts with a Content-Length. The
        // counts add up over repeated lines: "gzip, chunked" adds 2 to codings_ and 1 to chunked_.
        hasTransferEncoding_ = true;
        ForEachListElement(value, [&](std::string_view element) {
            ++codings_;
            if (HttpdText::EqualsNoCase(element, "chunked"))
                ++chunked_;
        });
        return true;
    }
    if (HttpdText::EqualsNoCase(name, "Connection")) {
        hasConnection_ = true;
        ForEachListElement(value, [&](std::string_view element) {
            if (HttpdText::EqualsNoCase(element, "close"))
                connectionClose_ = true;
        });
        // Repeated Connection lines become one list for HopByHop to search: "close" and "X-A" give
        // "close,X-A".
        if (!connectionList_.empty())
            connectionList_ += ',';
        connectionList_ += value;
    }
    return true;
}

bool ResponseHead::HopByHop(std::string_view name, bool switching) const
{
    // The framing fields are the relay's to judge: a Connection list never
    // takes them away from a client that frames by them.
    if (HttpdText::EqualsNoCase(name, "Content-Length") || HttpdText::EqualsNoCase(name, "Transfer-Encoding"))
        return false;
    // A response that switches protocols must carry these two to the client; otherwise they
    // concern the upstream's connection alone.
    const bool handshake = HttpdText::EqualsNoCase(name, "Connection") || HttpdText::EqualsNoCase(name, "Upgrade");
    if (handshake)
        return !switching;
    if (HttpdText::EqualsNoCase(name, "Keep-Alive") || HttpdText::EqualsNoCase(name, "Proxy-Connection") ||
        HttpdText::EqualsNoCase(name, "TE"))
        return true;
    bool listed = false;
    ForEachListElement(connectionList_, [&](std::string_view element) {
        listed = listed || HttpdText::EqualsNoCase(name, element);
    });
    return listed;
}

namespace {

// Render's output: appended to a buffer.
class AppendSink {
public:
    explicit AppendSink(std::vector<uint8_t>& out) noexcept : out_(out) {}
    bool Open() const noexcept { return true; }
    void Append(std::string_view text) { out_.insert(out_.end(), text.begin(), text.end()); }

private:
    std::vector<uint8_t>& out_;
};

// Render's output written into fixed room, as long as it fits there.
class RoomSink {
public:
    explicit RoomSink(std::span<uint8_t> room) noexcept : room_(room) {}
    bool Open() const noexcept { return fits_; }
    void Append(std::string_view text) noexcept
    {
        if (!fits_)
            return;
        // at_ never exceeds the room, so the subtraction cannot wrap: with 10 bytes of room and 8
        // written, 3 more do not fit. After that nothing is written and Written gives 0, though
        // the room holds the earlier part.
        fits_ = text.size() <= room_.size() - at_;
        if (!fits_)
            return;
        std::memcpy(room_.data() + at_, text.data(), text.size());
        at_ += text.size();
    }
    size_t Written() const noexcept { return fits_ ? at_ : 0; }

private:
    std::span<uint8_t> room_;
    size_t at_ = 0;
    bool fits_ = true;
};

// Render's output compared with the bytes it was rendered from, as it is
// written; the first difference settles it.
class SameSink {
public:
    explicit SameSink(std::string_view original) noexcept : original_(original) {}
    bool Open() const noexcept { return same_; }
    void Append(std::string_view text) noexcept
    {
        if (!same_)
            return;
        // substr cuts at the end of the original, so longer text compares unequal. at_ may then
        // lie past the end, where substr would throw, but same_ is false and it is not called
        // again.
        same_ = original_.substr(at_, text.size()) == text;
        at_ += text.size();
    }
    bool Same() const noexcept { return same_ && at_ == original_.size(); }

private:
    std::string_view original_;
    size_t at_ = 0;
    bool same_ = true;
};

}  // namespace

// head must be the bytes Read accepted, as the version is cut off by length and Content-Length
// comes from the parsed state. Copied lines end in CR LF even where the upstream sent LF alone.
template <class Sink>
void ResponseHead::RenderTo(std::span<const uint8_t> head, const Rendering& how, Sink& out) const
{
    const std::string_view text(reinterpret_cast<const char*>(head.data()), head.size());
    std::string_view line;
    size_t lf = LineEnd(text, 0, line);
    // An intermediary speaks its own version.
    out.Append(kVersion11);
    out.Append(line.substr(kVersion11.size()));
    out.Append("\r\n");
    bool lengthSent = false;
    for (size_t at = lf + 1; at < text.size() && out.Open(); at = lf + 1) {
        lf = LineEnd(text, at, line);
        if (lf == std::string_view::npos || line.empty())
            break;
        const std::string_view name = line.substr(0, line.find(':'));
        if (HopByHop(name, how.Switching))
            continue;
        if (how.DropFraming &&
            (HttpdText::EqualsNoCase(name, "Content-Length") || HttpdText::EqualsNoCase(name, "Transfer-Encoding")))
            continue;
        if (HttpdText::EqualsNoCase(name, "Content-Length")) {
            // Identical repeated values go out as one.
            if (lengthSent)
                continue;
            lengthSent = true;
            char digits[24];
            // Writes the parsed number, not the received text: "007" or "7, 7" goes out as 7.
            const auto written = std::to_chars(digits, digits + sizeof digits, contentLength_).ptr;
            out.Append("Content-Length: ");
            out.Append(std::string_view(digits, static_cast<size_t>(written - digits)));
            out.Append("\r\n");
            continue;
        }
        if (how.DropTransferEncoding && HttpdText::EqualsNoCase(name, "Transfer-Encoding"))
            continue;
        if (!how.KeepTrailer && HttpdText::EqualsNoCase(name, "Trailer"))
            continue;
        out.Append(line);
        out.Append("\r\n");
    }
    // HopByHop left out the upstream's Connection line, so the relay adds its own, and Close wins
    // over KeepAliveLine. When switching, the upstream's line was copied and no second one may
    // follow.
    if (!how.Switching && !how.Interim) {
        if (how.Close)
            out.Append("Connection: close\r\n");
        else if (how.KeepAliveLine)
            out.Append("Connection: keep-alive\r\n");
    }
    if (how.AddChunked)
        out.Append("Transfer-Encoding: chunked\r\n");
    out.Append("\r\n");
}

void ResponseHead::Render(std::span<const uint8_t> head, const Rendering& how, std::vector<uint8_t>& out) const
{
    AppendSink sink(out);
    RenderTo(head, how, sink);
}

// A result of 0 means that the head did not fit, since a rendered head is never empty.
size_t ResponseHead::RenderInto(std::span<const uint8_t> head, const Rendering& how, std::span<uint8_t> room) const
{
    RoomSink sink(room);
    RenderTo(head, how, sink);
    return sink.Written();
}

// The whole span must match, so head has to end with its empty line. An HTTP/1.0 version or a lone
// LF also gives false, because RenderTo rewrites both.
bool ResponseHead::RendersAsIs(std::span<const uint8_t> head, const Rendering& how) const
{
    SameSink sink(std::string_view(reinterpret_cast<const char*>(head.data()), head.size()));
    RenderTo(head, how, sink);
    return sink.Same();
}

}  // namespace QelHttpd::Bridge
