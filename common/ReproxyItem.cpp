/*
 * Splits a line at its first '=' and strictly checks the right side as an absolute URI.
 * ParseAbsoluteUri cuts the text from the outside in, first fragment and query, then path, user
 * information, host and port, and tests each piece against its permitted characters. One bad piece
 * rejects the whole line, so Parse returns either a complete item or none. Percent-encodings are
 * checked but never decoded.
 */
#include "common/ReproxyItem.h"

#include <arpa/inet.h>
#include <charconv>

namespace QelCommon::SiteConfig {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view Trim(std::string_view s)
{
    while (!s.empty() && IsBlank(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && IsBlank(s.back()))
        s.remove_suffix(1);
    return s;
}

// The ranges are spelled out so that the result does not depend on the locale.
bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool IsUnreserved(char c) { return IsAlpha(c) || IsDigit(c) || c == '-' || c == '.' || c == '_' || c == '~'; }

bool IsSubDelim(char c) { return std::string_view("!$&'()*+,;=").find(c) != std::string_view::npos; }

// Every character is unreserved, a sub-delimiter, one of extra, or the
// start of a complete percent-encoding.
bool AllOf(std::string_view s, std::string_view extra)
{
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        if (c == '%') {
            // Both hex digits must lie inside the piece: "%2F" passes, a trailing "%2" does not.
            if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2]))
                return false;
            i += 2;
            continue;
        }
        if (!IsUnreserved(c) && !IsSubDelim(c) && extra.find(c) == std::string_view::npos)
            return false;
    }
    return true;
}

std::string Lowered(std::string_view s)
{
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return out;
}

int32_t DefaultPort(std::string_view scheme)
{
    if (scheme == "http" || scheme == "ws")
        return 80;
    if (scheme == "https" || scheme == "wss")
        return 443;
    if (scheme == "ftp")
        return 21;
    return -1;
}

struct Target {
    std::string scheme;
    std::string host;
    int32_t port = -1;
    std::string path;
};

// scheme "://" authority path-abempty [ "?" query ] [ "#" fragment ]
std::optional<Target> ParseAbsoluteUri(std::string_view text)
{
    const std::size_t colon = text.find(':');
    // A colon past position 0 also means that text[0] exists.
    if (colon == std::string_view::npos || colon == 0 || !IsAlpha(text[0]))
        return std::nullopt;
    const std::string_view scheme = text.substr(0, colon);
    for (char c : scheme)
        if (!IsAlpha(c) && !IsDigit(c) && c != '+' && c != '-' && c != '.')
            return std::nullopt;
    std::string_view rest = text.substr(colon + 1);
    // A target needs a host, so the authority is required.
    if (!rest.starts_with("//"))
        return std::nullopt;
    rest.remove_prefix(2);

    std::string_view fragment;
    // The fragment goes first because it may itself contain '?': in "h/a#b?c" the fragment is
    // "b?c" and there is no query.
    if (const std::size_t hash = rest.find('#'); hash != std::string_view::npos) {
        fragment = rest.substr(hash + 1);
        rest = rest.substr(0, hash);
    }
    std::string_view query;
    if (const std::size_t mark = rest.find('?'); mark != std::string_view::npos) {
        query = rest.substr(mark + 1);
        rest = rest.substr(0, mark);
    }
    // Neither piece is stored, but a bad character in one still rejects the target.
    if (!AllOf(fragment, ":@/?") || !AllOf(query, ":@/?"))
        return std::nullopt;
    const std::size_t slash = rest.find('/');
    // Without a slash the position is npos, and substr then takes all that is left.
    std::string_view authority = rest.substr(0, slash);
    const std::string_view path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    if (!AllOf(path, ":@/"))
        return std::nullopt;

    // The last '@' splits off the user information. An earlier one fails the character check, so
    // "a@b@host" is rejected. The user information is then dropped.
    if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
        if (!AllOf(authority.substr(0, at), ":"))
            return std::nullopt;
        authority.remove_prefix(at + 1);
    }
    Target target;
    target.scheme = Lowered(scheme);
    std::string_view portText;
    bool hasPort = false;
    // An IPv6 literal holds colons itself, so the port is sought only after the bracket:
    // "[::1]:80" gives host "::1" and port text "80".
    if (authority.starts_with('[')) {
        const std::size_t close = authority.find(']');
        if (close == std::string_view::npos)
            return std::nullopt;
        // inet_pton needs a terminated string, which a view does not guarantee.
        const std::string literal(authority.substr(1, close - 1));
        in6_addr address{};
        if (::inet_pton(AF_INET6, literal.c_str(), &address) != 1)
            return std::nullopt;
        target.host = Lowered(literal);
        const std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':')
                return std::nullopt;
            portText = after.substr(1);
            hasPort = true;
        }
    } else {
        // The first colon ends the host, so a second one lands in the port text and fails there as
        // a non-digit.
        const std::size_t portColon = authority.find(':');
        const std::string_view host = authority.substr(0, portColon);
        if (!AllOf(host, ""))
            return std::nullopt;
        target.host = Lowered(host);
        if (portColon != std::string_view::npos) {
            portText = authority.substr(portColon + 1);
            hasPort = true;
        }
    }
    if (target.host.empty())
        return std::nullopt;

    target.port = DefaultPort(target.scheme);
    if (hasPort && !portText.empty()) {
        int32_t value = 0;
        const auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), value);
        // The end check refuses "80x" and ec reports overflow. from_chars accepts a minus sign, so
        // "-0" would pass as 0 without the test of the first character.
        if (ec != std::errc() || end != portText.data() + portText.size() || value < 0 || value > 65535 ||
            !IsDigit(portText.front()))
            return std::nullopt;
        target.port = value;
    }
    // An empty path becomes "/", so back() has a character to read; "/a" becomes "/a/".
    target.path = path.empty() ? "/" : std::string(path);
    if (target.path.back() != '/')
        target.path.push_back('/');
    return target;
}

}  // namespace

std::optional<ReproxyItem> ReproxyItem::Parse(std::string_view line)
{
    const std::size_t eq = line.find('=');
    if (line.empty() || eq == std::string_view::npos || eq == 0 || eq == line.size() - 1)
        return std::nullopt;
    auto target = ParseAbsoluteUri(Trim(line.substr(eq + 1)));
    if (!target)
        return std::nullopt;
    ReproxyItem item;
    item.VirtualPath = std::string(Trim(line.substr(0, eq)));
    item.TargetProtocol = std::move(target->scheme);
    item.TargetHost = std::move(target->host);
    item.TargetPort = target->port;
    item.TargetPath = std::move(target->path);
    return item;
}

}  // namespace QelCommon::SiteConfig
