// What both request-head builders share: the client's endpoints, the added
// address headers, the request line, and how the request body that came
// with the head is framed and split from a pipelined next request.
#pragma once

#include "common/ChunkedBodyScanner.h"
#include "common/QelNetAddress.h"
#include "common/RequestHttpHeader.h"
#include "httpd/connection/RequestData.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace QelNetEngine::Sockets {
class QelSocket;
}

namespace QelHttpd::Bridge {

// The client connection as the added headers describe it.
struct ClientEndpoints {
    QelCommon::QelNetAddress Remote;
    QelCommon::QelNetAddress Local;
    bool Tls = false;

    static ClientEndpoints Of(const QelNetEngine::Sockets::QelSocket& client);
    bool IsV6() const noexcept;
    // "address:port", or "[address]:port" on an IPv6 connection.
    std::string RemoteAndPort() const;
    std::string LocalAndPort() const;
    const char* Scheme() const noexcept { return Tls ? "https" : "http"; }
};

class BridgeRequestHead {
public:
    // What belongs to the client's connection and not to the request is
    // dropped before anything is added: Connection and every field it
    // names (but Host, the framing fields and the forwarding fields the
    // head builders set), Keep-Alive, Proxy-Connection, TE and
    // HTTP2-Settings. Upgrade, with "Connection: Upgrade", stays only with
    // an upgrade the intake accepted and that does not ask for h2c; an h2c
    // request goes on as an ordinary one (its Upgrade flag cleared).
    static void DropHopByHop(RequestData& request);
    // "X-Forwarded-For" (appended), "X-Original-For", "X-Original-Proto" and
    // "X-Local-Address" (replaced).
    static void AddAddressHeaders(QelCommon::RequestHttpHeader& headers, const ClientEndpoints& client);
    // The request line as received (or as a rewrite made it), CR LF ended,
    // with room bytes more reserved (the header block Join adds).
    static std::vector<uint8_t> RequestLine(const RequestData& request, size_t room = 0);
    // The room Join needs after the line for these headers.
    static size_t JoinRoom(const QelCommon::RequestHttpHeader& headers) noexcept { return headers.WireSize() + 2; }
    // line, then the header table in wire form.
    static std::vector<uint8_t> Join(std::vector<uint8_t> line, const QelCommon::RequestHttpHeader& headers);
};

// The body bytes that came in the request buffer with the head.
struct RequestBodyPlan {
    enum class Kind { Length, Chunked, BadChunked, Unsupported };
    Kind Framing = Kind::Length;
    // Body bytes right after the head, to go out with it.
    size_t InBuffer = 0;
    // Content-Length bytes the client still owes.
    int64_t Remaining = 0;
    // Chunked: the scanner after the buffered bytes, and whether it saw
    // the end.
    QelCommon::ChunkedBodyScanner Scanner;
    bool ChunkedDone = false;

    // buffered: the request buffer's bytes, head first.
    static RequestBodyPlan Of(std::span<const uint8_t> buffered, const RequestData& request);
};

}  // namespace QelHttpd::Bridge
