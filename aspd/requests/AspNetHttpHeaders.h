// Fixed response texts of the worker: the refusals of the intake and the
// frame of the error page.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace QelAspd::AspxCore::AspNetHttpHeaders {

// A complete 400 response with a short page: the head was too long or
// its header block malformed.
std::span<const uint8_t> Error400();
// A complete 408 response with a short page: the head did not arrive in
// its time.
std::span<const uint8_t> RequestTimeout408();
// A complete 404 response with a short page: a folder never served, or a
// site without a root folder.
std::span<const uint8_t> NotFound404();
// Its head alone (for HEAD).
std::span<const uint8_t> NotFound404Head();
// Complete responses without a body for a request that cannot become a
// worker request.
std::span<const uint8_t> BadRequest400();
std::span<const uint8_t> NotImplemented501();
// The HTML frame around an error message.
std::string PageFrame(std::string_view innerHtml);

}  // namespace QelAspd::AspxCore::AspNetHttpHeaders
