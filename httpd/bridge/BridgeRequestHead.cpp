/*
 * Prepares the head of the request that goes upstream and works out how much of the request body
 * already lies in the buffer. DropHopByHop edits the header table in place and may clear the
 * Upgrade flag; it runs before AddAddressHeaders, whose fields describe the connection the client
 * really used. RequestLine and Join are a pair: the vector with its reserved room is moved from
 * one to the other, so the header block lands behind the line. RequestBodyPlan::Of changes nothing
 * in the request and sorts the bytes after the head by the body's framing.
 */
#include "httpd/bridge/BridgeRequestHead.h"

#include "common/HttpSyntax.h"
#include "common/UnixSocketApis.h"
#include "httpd/base/HttpdText.h"
#include "net/QelSocket.h"

#include <algorithm>
#include <iterator>
#include <string_view>

namespace QelHttpd::Bridge {

namespace {

// An IPv6 literal is bracketed; an IPv4 client of a dual-stack listener
// shows its dotted address and is not.
std::string AndPort(const QelCommon::QelNetAddress& address, bool v6)
{
    const std::string port = std::to_string(address.Port);
    const bool literal6 = v6 && address.Address.find(':') != std::string::npos;
    return literal6 ? "[" + address.Address + "]:" + port : address.Address + ":" + port;
}

// Fields a client's Connection line cannot take from the upstream: the
// target's name, the body's framing, and what the head builders set after
// the drop (X-Real-IP the router set before).
constexpr std::string_view kNeverNamed[] = {"Host",           "Content-Length",   "Transfer-Encoding",
                                            "X-Forwarded-For", "X-Original-For",   "X-Original-Proto",
                                            "X-Local-Address", "X-Forwarded-Host", "X-Real-IP"};
constexpr std::string_view kHopByHop[] = {"Connection", "Keep-Alive", "Proxy-Connection", "TE", "HTTP2-Settings"};

// One h2c among several protocols is enough, and a version after a slash is ignored: "websocket,
// h2c/1" gives true.
bool NamesH2c(std::string_view protocols)
{
    bool h2c = false;
    QelCommon::HttpSyntax::ForEachListElement(protocols, [&](std::string_view protocol) {
        h2c = h2c || HttpdText::EqualsNoCase(protocol.substr(0, protocol.find('/')), "h2c");
    });
    return h2c;
}

}  // namespace

void BridgeRequestHead::DropHopByHop(RequestData& request)
{
    QelCommon::RequestHttpHeader& headers = request.Headers;
    // Settled first, because the flag decides below whether Upgrade and Connection survive. An
    // upgrade without an Upgrade field loses the flag too.
    if (request.Upgrade) {
        const auto protocols = headers.Item("Upgrade");
        request.Upgrade = protocols && !NamesH2c(*protocols);
    }
    if (const auto connection = headers.Item("Connection")) {
        // A copy: removing fields moves the table's entries. Usual values
        // ("keep-alive", "Upgrade") take no allocation.
        const std::string named(*connection);
        QelCommon::HttpSyntax::ForEachListElement(named, [&](std::string_view name) {
            // "Connection: Host, X-Foo" therefore removes X-Foo and leaves Host in place.
            const bool kept = (request.Upgrade && HttpdText::EqualsNoCase(name, "Upgrade")) ||
                              std::any_of(std::begin(kNeverNamed), std::end(kNeverNamed),
                                          [&](std::string_view never) { return HttpdText::EqualsNoCase(name, never); });
            if (!kept)
                headers.Remove(name);
        });
    }
    // These go even when Connection does not name them. For an upgrade the Connection field is
    // spared here and overwritten just below, so other names the client listed in it do not go on.
    for (const std::string_view name : kHopByHop)
        if (!request.Upgrade || name != "Connection")
            headers.Remove(name);
    if (request.Upgrade)
        headers.SetItem("Connection", "Upgrade");
    else
        headers.Remove("Upgrade");
}

ClientEndpoints ClientEndpoints::Of(const QelNetEngine::Sockets::QelSocket& client)
{
    return {client.RemoteAddrInfo(), client.LocalAddrInfo(), client.Ssl() != nullptr};
}

bool ClientEndpoints::IsV6() const noexcept
{
    // A zero family is ruled out first, so an address without a family is not IPv6 whatever the
    // constant holds.
    return Remote.Family != 0 && Remote.Family == QelCommon::UnixSocketApis::Consts().AF_INET6_;
}

std::string ClientEndpoints::RemoteAndPort() const { return AndPort(Remote, IsV6()); }
// The remote end's family serves both addresses; the local one still needs a colon to be
// bracketed.
std::string ClientEndpoints::LocalAndPort() const { return AndPort(Local, IsV6()); }

void BridgeRequestHead::AddAddressHeaders(QelCommon::RequestHttpHeader& headers, const ClientEndpoints& client)
{
    const std::string& address = client.Remote.Address;
    if (const auto forwarded = headers.Item("X-Forwarded-For"))
        headers.SetItem("X-Forwarded-For", std::string(*forwarded) + ", " + address);
    else
        headers.SetItem("X-Forwarded-For", address);
    headers.SetItem("X-Original-For", client.RemoteAndPort());
    headers.SetItem("X-Original-Proto", client.Scheme());
    headers.SetItem("X-Local-Address", client.LocalAndPort());
}

std::vector<uint8_t> BridgeRequestHead::RequestLine(const RequestData& request, size_t room)
{
    // One allocation for the whole head: the header block follows in the
    // room reserved here.
    std::vector<uint8_t> line;
    // A rewritten line is copied as it is and must bring its own CR LF; only the received line
    // gets one added, hence the 2 in its reserve.
    if (request.RewrittenFirstLine) {
        line.reserve(request.RewrittenFirstLine->size() + room);
        line.assign(request.RewrittenFirstLine->begin(), request.RewrittenFirstLine->end());
        return line;
    }
    line.reserve(request.FirstLine.size() + 2 + room);
    line.assign(request.FirstLine.begin(), request.FirstLine.end());
    line.push_back('\r');
    line.push_back('\n');
    return line;
}

std::vector<uint8_t> BridgeRequestHead::Join(std::vector<uint8_t> line, const QelCommon::RequestHttpHeader& headers)
{
    // An empty table still needs the blank line that ends the head. Otherwise AppendTo is relied
    // on to write it.
    if (headers.Count() == 0) {
        line.push_back('\r');
        line.push_back('\n');
    } else {
        headers.AppendTo(line);
    }
    return line;
}

RequestBodyPlan RequestBodyPlan::Of(std::span<const uint8_t> buffered, const RequestData& request)
{
    RequestBodyPlan plan;
    // A negative HeadLength counts as 0 and one past the buffer is cut to its size, so subspan
    // stays in range.
    const size_t head = std::min(buffered.size(), static_cast<size_t>(std::max(request.HeadLength, 0)));
    const std::span<const uint8_t> after = buffered.subspan(head);
    // Transfer-Encoding is looked at before the length, so a Content-Length beside it plays no
    // part in the plan.
    if (request.HasTransferEncoding) {
        const auto coding = request.Headers.Item("Transfer-Encoding");
        // Only chunked on its own is taken; "gzip, chunked" is Unsupported.
        if (!coding || !HttpdText::EqualsNoCase(HttpdText::Trim(*coding), "chunked")) {
            plan.Framing = Kind::Unsupported;
            return plan;
        }
        plan.Framing = Kind::Chunked;
        const auto scan = plan.Scanner.Feed(after);
        switch (scan.Status) {
        case QelCommon::ChunkedBodyScanner::State::End:
            // Bytes past EndOffset are left out, since they belong to a pipelined next request.
            plan.InBuffer = scan.EndOffset;
            plan.ChunkedDone = true;
            break;
        case QelCommon::ChunkedBodyScanner::State::BadFormat:
            plan.Framing = Kind::BadChunked;
            break;
        case QelCommon::ChunkedBodyScanner::State::NeedMore:
            // All buffered bytes are body so far. The scanner in the plan keeps its place, so
            // later bytes must be fed to that same scanner.
            plan.InBuffer = after.size();
            break;
        }
        return plan;
    }
    const int64_t length = std::max<int64_t>(request.ContentLength, 0);
    // With Content-Length 100 and 130 bytes after the head, InBuffer is 100, Remaining 0, and 30
    // bytes are left for the next request. With 40 bytes there, InBuffer is 40 and Remaining 60.
    plan.InBuffer = static_cast<size_t>(std::min<int64_t>(length, static_cast<int64_t>(after.size())));
    plan.Remaining = length - static_cast<int64_t>(plan.InBuffer);
    return plan;
}

}  // namespace QelHttpd::Bridge
