/*
 * Copies a path, replacing blanks and control bytes with uppercase percent escapes: "/a b" becomes
 * "/a%20b". A percent sign passes unchanged.
 */
#include "httpd/base/RequestTarget.h"

namespace QelHttpd::RequestTarget {

std::string EscapeBlanks(std::string_view path)
{
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(path.size());
    for (const char c : path) {
        // Unsigned, so bytes from 0x80 up compare as large and pass through.
        const auto u = static_cast<unsigned char>(c);
        if (u > 0x20 && u != 0x7F) {
            out.push_back(c);
            continue;
        }
        out.push_back('%');
        out.push_back(kHex[u >> 4]);
        out.push_back(kHex[u & 0x0F]);
    }
    return out;
}

}  // namespace QelHttpd::RequestTarget
