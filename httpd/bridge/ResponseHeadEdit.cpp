/*
 * Rewrites a response head line by line into the caller's buffer and frames body data as HTTP
 * chunks. The two functions belong together: a head edited with Chunked set announces a coding
 * whose chunks AppendChunk then writes. Both append to out without clearing it, so a head and its
 * first chunk can build up in one buffer. The zero-length chunk that ends a body is written by
 * neither.
 */
#include "httpd/bridge/ResponseHeadEdit.h"

#include "httpd/base/HttpdText.h"

#include <string_view>

namespace QelHttpd::Bridge {

namespace {

void Append(std::vector<uint8_t>& out, std::string_view text) { out.insert(out.end(), text.begin(), text.end()); }

// A line without a colon gives an empty name, which matches no dropped header, so such a line is
// copied through.
std::string_view HeaderName(std::string_view line)
{
    const size_t colon = line.find(':');
    return colon == std::string_view::npos ? std::string_view{} : HttpdText::Trim(line.substr(0, colon));
}

}  // namespace

void AppendEditedHead(std::span<const uint8_t> head, const HeadEdit& edit, std::vector<uint8_t>& out)
{
    const std::string_view text(reinterpret_cast<const char*>(head.data()), head.size());
    size_t at = 0;
    bool first = true;
    bool dropping = false;  // continuation lines of a dropped header go too
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string_view::npos)
            end = text.size();
        std::string_view line = text.substr(at, end - at);
        // Without a newline this steps past the end of text, and the loop stops after the
        // unterminated last line.
        at = end + 1;
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        if (line.empty())
            break;  // the empty line ends the head
        if (first) {
            first = false;
            // HTTP/1.0 knows no chunked coding, so the eight version characters are swapped and
            // the rest kept: "HTTP/1.0 200 OK" becomes "HTTP/1.1 200 OK".
            if (edit.Chunked && line.starts_with("HTTP/1.0")) {
                Append(out, "HTTP/1.1");
                line.remove_prefix(8);
            }
        } else if (line.front() == ' ' || line.front() == '\t') {
            if (dropping)
                continue;
        } else {
            const std::string_view name = HeaderName(line);
            dropping = edit.Close && (HttpdText::EqualsNoCase(name, "Connection") ||
                                      HttpdText::EqualsNoCase(name, "Keep-Alive"));
            if (dropping)
                continue;
        }
        Append(out, line);
        Append(out, "\r\n");
    }
    if (edit.Close)
        Append(out, "Connection: close\r\n");
    if (edit.Chunked)
        Append(out, "Transfer-Encoding: chunked\r\n");
    Append(out, "\r\n");
}

void AppendChunk(std::span<const uint8_t> data, std::vector<uint8_t>& out)
{
    if (data.empty())
        return;
    static constexpr char kHex[] = "0123456789abcdef";
    // Sixteen hex digits hold a 64-bit size. They are stored lowest first and written out
    // backwards: 300 bytes (0x12c) are stored as c, 2, 1 and sent as 12c.
    char size[17];
    size_t n = 0;
    for (size_t v = data.size(); v > 0; v >>= 4)
        size[n++] = kHex[v & 0xF];
    while (n > 0)
        out.push_back(static_cast<uint8_t>(size[--n]));
    Append(out, "\r\n");
    out.insert(out.end(), data.begin(), data.end());
    Append(out, "\r\n");
}

}  // namespace QelHttpd::Bridge
