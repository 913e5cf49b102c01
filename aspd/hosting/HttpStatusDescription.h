// Reason phrases of the status codes the worker knows.
#pragma once

#include <optional>
#include <string>

namespace QelAspd::AspxCore::HttpStatusDescription {

// The phrase for a known code; none for any other.
std::optional<std::string> Get(int code);

}  // namespace QelAspd::AspxCore::HttpStatusDescription
