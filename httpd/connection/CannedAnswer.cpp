/*
 * Cuts a ready-made answer to what the request's method allows, sends it and closes the socket
 * when the send calls back. Both SendThenClose overloads measure with AnswerSize and differ in who
 * keeps the bytes alive during the asynchronous send.
 */
#include "httpd/connection/CannedAnswer.h"

#include <algorithm>

namespace QelHttpd {

std::size_t AnswerSize(std::string_view method, std::span<const uint8_t> bytes) noexcept
{
    if (method != "HEAD")
        return bytes.size();
    static constexpr std::string_view kHeadEnd = "\r\n\r\n";
    const auto end = std::search(bytes.begin(), bytes.end(), kHeadEnd.begin(), kHeadEnd.end());
    // The empty line's four bytes stay in; bytes without one go whole.
    return end == bytes.end() ? bytes.size() : static_cast<std::size_t>(end - bytes.begin()) + kHeadEnd.size();
}

std::size_t AnswerSize(const RequestContext& context, std::span<const uint8_t> bytes) noexcept
{
    const RequestData* request = context.Request();
    // Without a request the method is unknown, so nothing is cut.
    return request ? AnswerSize(request->Method, bytes) : bytes.size();
}

void SendThenClose(const std::shared_ptr<RequestContext>& context, std::span<const uint8_t> bytes, uint32_t timeout)
{
    auto socket = context->Socket();
    socket->SendAsync(bytes.first(AnswerSize(*context, bytes)), timeout, [socket](bool) { socket->Close(); });
}

void SendThenClose(const std::shared_ptr<RequestContext>& context, std::vector<uint8_t> bytes, uint32_t timeout)
{
    bytes.resize(AnswerSize(*context, bytes));
    // The callback holds this shared vector, so the span stays valid until the send is over.
    auto owned = std::make_shared<const std::vector<uint8_t>>(std::move(bytes));
    auto socket = context->Socket();
    socket->SendAsync(std::span<const uint8_t>(*owned), timeout, [socket, owned](bool) { socket->Close(); });
}

}  // namespace QelHttpd
