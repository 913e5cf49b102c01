/*
 * Turns a client's request into the head sent to a reverse-proxy target, returned as one byte
 * block by Build. The header steps depend on their order: ParseOrigin compares with the client's
 * "Host", ParseHost then keeps that value in originalHost_ and overwrites the header, and
 * ParseReferer works from the kept value. The request line is made separately, by mapping the path
 * from the virtual to the target prefix. ConnectedTarget supplies the host spellings that the
 * header steps write.
 */
#include "httpd/proxy/ReproxyRequestHandler.h"

#include "httpd/base/HttpdText.h"
#include "httpd/base/RequestTarget.h"

namespace QelHttpd::Bridge {

namespace {

std::string WithPortUnless80(std::string host, int32_t port)
{
    // Port 80 alone is left out, whatever the scheme, so an https target on 443 is sent as
    // "t.example:443".
    if (port != 80)
        host.append(1, ':').append(std::to_string(port));
    return host;
}

// An IPv6 literal names a host in brackets.
std::string Bracketed(const std::string& host)
{
    // The check for '[' keeps a literal that already has brackets from getting a second pair.
    return host.find(':') != std::string::npos && !host.starts_with('[') ? "[" + host + "]" : host;
}

}  // namespace

std::string ConnectedTarget::HostSent() const
{
    return WithPortUnless80(Bracketed(HostFixed ? RequestHost : Host), Port);
}

std::string ConnectedTarget::HostSentNoDefaultPort() const
{
    const std::string host = Bracketed(HostFixed ? RequestHost : Host);
    // Here the scheme decides: https on 443 gives "t.example", while https on 8443 gives
    // "t.example:8443".
    if (Port == DefaultPort())
        return host;
    return host + ':' + std::to_string(Port);
}

}  // namespace QelHttpd::Bridge

namespace QelHttpd::Bridge::Reproxy {

std::vector<uint8_t> RequestHandler::Build(RequestData& request, const ClientEndpoints& client, bool keepClient)
{
    QelCommon::RequestHttpHeader& headers = request.Headers;
    BridgeRequestHead::DropHopByHop(request);
    BridgeRequestHead::AddAddressHeaders(headers, client);
    ParseOrigin(headers, client);
    if (!request.Upgrade && !keepClient)
        headers.SetItem("Connection", "close");
    ParseHost(headers);
    ParseReferer(headers);
    return BridgeRequestHead::Join(CreateFirstLine(request), headers);
}

// An Origin that is the client's own scheme and host becomes the target's,
// so the target's same-origin check sees the host it was sent; any other
// Origin passes unchanged for the target to judge.
void RequestHandler::ParseOrigin(QelCommon::RequestHttpHeader& headers, const ClientEndpoints& client) const
{
    const auto origin = headers.Item("Origin");
    const auto host = headers.Item("Host");
    if (!origin || origin->empty() || !host || host->empty())
        return;
    if (!HttpdText::EqualsNoCase(*origin, std::string(client.Scheme()) + "://" + std::string(*host)))
        return;
    headers.SetItem("Origin", std::string(target_.Scheme()) + "://" + target_.HostSentNoDefaultPort());
}

void RequestHandler::ParseHost(QelCommon::RequestHttpHeader& headers)
{
    const auto host = headers.Item("Host");
    // Copied before SetItem below replaces the header. Without a client "Host" it stays empty, and
    // ParseReferer then changes nothing.
    originalHost_ = host ? std::string(*host) : std::string();
    if (!originalHost_.empty())
        headers.SetItem("X-Forwarded-Host", originalHost_);
    headers.SetItem("Host", target_.HostSent());
}

void RequestHandler::ParseReferer(QelCommon::RequestHttpHeader& headers) const
{
    const auto referer = headers.Item("Referer");
    if (!referer || referer->empty())
        return;
    const std::string value(*referer);
    const size_t mark = value.find("://");
    const std::string scheme = mark == std::string::npos ? std::string() : value.substr(0, mark + 3);
    std::string rest = mark == std::string::npos ? value : value.substr(mark + 3);
    if (originalHost_.empty() || !rest.starts_with(originalHost_))
        return;
    rest = WithPortUnless80(Bracketed(target_.Host), target_.Port) + rest.substr(originalHost_.size());
    headers.SetItem("Referer", scheme + rest);
}

// Equal paths pass the line as it came. Otherwise the line is built from
// the path the rule matched, as the intake normalised it, so the target
// gets exactly the resource the rule was checked against.
std::vector<uint8_t> RequestHandler::CreateFirstLine(const RequestData& request) const
{
    const size_t room = BridgeRequestHead::JoinRoom(request.Headers);
    if (target_.VirtualPath == target_.Path)
        return BridgeRequestHead::RequestLine(request, room);
    const std::string& mapped = request.MappedPath;
    std::string rest = mapped;
    // For virtual path "/app" and target path "/v2", "/app/list" leaves "/list" and gives
    // "/v2/list". The size test is needed because substr throws when it starts past the end.
    if (target_.VirtualPath != "/")
        rest = mapped.size() >= target_.VirtualPath.size() ? mapped.substr(target_.VirtualPath.size()) : "";
    // A target path of "/" adds nothing, since "/" + "/list" would give "//list".
    std::string path = target_.Path == "/" ? rest : target_.Path + rest;
    // "/app" mapped to "/" leaves an empty path, which must still be sent as "/".
    if (path.empty() || path.front() != '/')
        path.insert(path.begin(), '/');
    // Blanks separate the three parts of a request line, so one left in the path would split it
    // wrongly.
    path = RequestTarget::EscapeBlanks(path);
    std::vector<uint8_t> line;
    line.reserve(request.Method.size() + path.size() + request.Protocol.size() + 64 + room);
    line.insert(line.end(), request.Method.begin(), request.Method.end());
    line.push_back(' ');
    line.insert(line.end(), path.begin(), path.end());
    if (request.QueryBytes && !request.QueryBytes->empty()) {
        line.push_back('?');
        line.insert(line.end(), request.QueryBytes->begin(), request.QueryBytes->end());
    }
    line.push_back(' ');
    line.insert(line.end(), request.Protocol.begin(), request.Protocol.end());
    line.push_back('\r');
    line.push_back('\n');
    return line;
}

}  // namespace QelHttpd::Bridge::Reproxy
