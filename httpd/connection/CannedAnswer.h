// Sending a canned answer that ends the connection, shared by the router
// and the responders it hands requests to.
#pragma once

#include "httpd/connection/RequestContext.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

namespace QelHttpd {

// An answer to HEAD carries no body: a canned page is cut after its head.
std::size_t AnswerSize(std::string_view method, std::span<const uint8_t> bytes) noexcept;
std::size_t AnswerSize(const RequestContext& context, std::span<const uint8_t> bytes) noexcept;

// Sends bytes that live as long as the program, then closes the socket
// whatever the send's result.
void SendThenClose(const std::shared_ptr<RequestContext>& context, std::span<const uint8_t> bytes, uint32_t timeout);
void SendThenClose(const std::shared_ptr<RequestContext>& context, std::vector<uint8_t> bytes, uint32_t timeout);

}  // namespace QelHttpd
