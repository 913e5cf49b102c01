/*
 * Edits the first "Location" header of a redirect directly in the relay buffer. ParseLocation
 * finds the line and splices in the new one, RewriteLocation works out the value, and
 * MatchAuthority tells it how much of an absolute URL names the target. The host is replaced first
 * and the path prefix after it, because the path is cut off behind the client's host. The target,
 * host and scheme given to the constructor are only read afterwards, so one call leaves nothing
 * behind for the next.
 */
#include "httpd/proxy/ResponseHandler.h"

#include "common/QelFuncsBytes.h"
#include "httpd/base/HttpdText.h"
#include "httpd/proxy/BridgeCommon.h"

#include <cstring>
#include <vector>

namespace QelHttpd::Bridge {

namespace {

// The text ends, or a path, query or fragment follows.
bool AtBoundary(std::string_view text, size_t at)
{
    // The size test comes first, so text[at] is not read past the end. A ':' is no boundary:
    // "t.example" does not match "t.example:9000".
    return at >= text.size() || text[at] == '/' || text[at] == '?' || text[at] == '#';
}

// text begins with prefix (hosts compare without case) up to a boundary.
bool StartsWithAuthority(std::string_view text, std::string_view prefix)
{
    return !prefix.empty() && text.size() >= prefix.size() &&
           HttpdText::EqualsNoCase(text.substr(0, prefix.size()), prefix) && AtBoundary(text, prefix.size());
}

// "host:port" without its port; an IPv6 literal keeps its brackets.
std::string_view WithoutPort(std::string_view host)
{
    // In "[::1]:8080" the last colon follows the bracket, so "[::1]" is returned; in "[::1]" a
    // bracket follows the last colon, so the text stays whole.
    const size_t colon = host.rfind(':');
    if (colon == std::string_view::npos || host.find(']', colon) != std::string_view::npos)
        return host;
    return host.substr(0, colon);
}

std::string Bracketed(const std::string& host)
{
    return host.find(':') != std::string::npos && !host.starts_with('[') ? "[" + host + "]" : host;
}

}  // namespace

ResponseHandler::ResponseHandler(ConnectedTarget target, std::string originalHost, std::string clientScheme)
    : target_(std::move(target)), originalHost_(std::move(originalHost)), clientScheme_(std::move(clientScheme))
{
}

// The length of the target's authority at the start of rest, or 0. With the
// scheme's default port the authority matches with or without it.
size_t ResponseHandler::MatchAuthority(std::string_view rest) const
{
    // For an https target t.example on 443, "t.example:443/x" matches 13 characters and
    // "t.example/x" matches 9.
    const std::string host = Bracketed(target_.Host);
    const std::string withPort = host + ":" + std::to_string(target_.Port);
    if (StartsWithAuthority(rest, withPort))
        return withPort.size();
    if (target_.Port == target_.DefaultPort() && StartsWithAuthority(rest, host))
        return host.size();
    // The target named the client's host with the target's port (a target
    // that is sent the client's host name).
    const std::string_view clientHost = WithoutPort(originalHost_);
    // With client host "a.example:8443" and target port 8080, this recognises "a.example:8080".
    const std::string echoed = std::string(clientHost) + ":" + std::to_string(target_.Port);
    if (StartsWithAuthority(rest, echoed))
        return echoed.size();
    // When the client's host has no port, it equals originalHost_, and RewriteLocation accepts
    // that authority itself.
    if (target_.Port == target_.DefaultPort() && clientHost != originalHost_ && StartsWithAuthority(rest, clientHost))
        return clientHost.size();
    return 0;
}

std::optional<std::string> ResponseHandler::RewriteLocation(std::string_view raw) const
{
    const std::string_view value = HttpdText::Trim(raw);
    if (value.empty())
        return std::nullopt;
    const size_t mark = value.find("://");
    std::string scheme = mark == std::string_view::npos ? std::string() : std::string(value.substr(0, mark + 3));
    std::string rest(mark == std::string_view::npos ? value : value.substr(mark + 3));
    const bool absolute = !scheme.empty();

    if (absolute) {
        if (originalHost_.empty())
            return std::nullopt;
        // Past this test rest begins with originalHost_, or with the same text in other case.
        // Either way the length is the same, which the substr that cuts out the path below relies
        // on.
        if (const size_t matched = MatchAuthority(rest))
            rest = originalHost_ + rest.substr(matched);
        else if (!StartsWithAuthority(rest, originalHost_))
            return std::nullopt;  // another host: not ours to change
        // Back on the client's host: the client's scheme, unless the target
        // asked for another one than its own.
        if (HttpdText::EqualsNoCase(scheme, std::string(target_.Scheme()) + "://"))
            scheme = clientScheme_ + "://";
    }

    // With target path "/v2" and virtual path "/app", "/v2/list" becomes "/app/list", while "/v2x"
    // fails the boundary test and stays. "/" counts as an empty prefix on either side, so a target
    // at "/" turns "/list" into "/app/list".
    if (target_.VirtualPath != target_.Path) {
        std::string path = absolute ? rest.substr(originalHost_.size()) : rest;
        const std::string targetPrefix = target_.Path == "/" ? std::string() : target_.Path;
        const std::string virtualPrefix = target_.VirtualPath == "/" ? std::string() : target_.VirtualPath;
        if (path.starts_with('/') && path.starts_with(targetPrefix) && AtBoundary(path, targetPrefix.size())) {
            path = virtualPrefix + path.substr(targetPrefix.size());
            // With the virtual path "/", "/v2?a=1" is cut to "?a=1" and needs its slash back to
            // become "/?a=1".
            if (path.empty() || path.front() != '/')
                path.insert(path.begin(), '/');
        }
        rest = absolute ? originalHost_ + path : path;
    }
    std::string result = scheme + rest;
    // No value tells ParseLocation to leave the line untouched, including any blanks around the
    // value.
    if (result == value)
        return std::nullopt;
    return result;
}

bool ResponseHandler::ParseLocation(std::span<uint8_t> buffer, size_t& length) const
{
    const std::span<const uint8_t> data = buffer.first(length);
    if (!Common::IsRedirect(data))
        return true;
    const int headLength = QelCommon::QelFuncs::GetHttpHandleSize(data.data(), static_cast<int>(data.size()), false);
    if (headLength <= 0)
        return true;
    // The view ends with the head, so the search cannot take a "location:" in the body for a
    // header.
    const std::string_view head(reinterpret_cast<const char*>(data.data()), static_cast<size_t>(headLength));
    static constexpr std::string_view kName = "location:";
    // Starting at the first line end skips the status line; each round then steps over the two
    // bytes of the line break.
    size_t start = head.find("\r\n");
    while (start != std::string_view::npos && start + 2 < head.size()) {
        start += 2;
        const size_t end = head.find("\r\n", start);
        // An empty line closes the headers, so the redirect has no Location to change.
        if (end == std::string_view::npos || end == start)
            return true;
        if (end - start >= kName.size() && HttpdText::EqualsNoCase(head.substr(start, kName.size()), kName)) {
            const auto rewritten = RewriteLocation(head.substr(start + kName.size(), end - start - kName.size()));
            if (!rewritten)
                return true;
            const std::string line = "Location: " + *rewritten + "\r\n";
            // Counts the old line with its line break, as the new line brings its own.
            const size_t oldSize = end + 2 - start;
            // Tested before a byte is moved, so a false return leaves buffer and length as they
            // were.
            if (length - oldSize + line.size() > buffer.size())
                return false;
            // The tail moves first, or a longer line would overwrite its beginning; memmove
            // because the two ranges can overlap. If a 40-byte line becomes 52 bytes, the tail
            // shifts by 12 and length grows by 12.
            std::memmove(buffer.data() + start + line.size(), buffer.data() + start + oldSize, length - start - oldSize);
            std::memcpy(buffer.data() + start, line.data(), line.size());
            length = length - oldSize + line.size();
            return true;
        }
        start = end;
    }
    return true;
}

}  // namespace QelHttpd::Bridge
