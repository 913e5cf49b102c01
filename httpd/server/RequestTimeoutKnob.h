// Lowered request time-outs for tests, from the environment variable
// QEL_HTTPD_TIMEOUTS: "key=value" pairs separated by ',' (milliseconds,
// bytes or bytes per second):
//   head      the head's deadline from its first byte
//   headbytes bytes that extend the head's deadline by one second
//   headmax   the head's longest deadline
//   grace     the request body's time before its rate counts
//   rate      the request body's minimum average rate
// Unknown keys and values that are not positive numbers are ignored.
#pragma once

#include <string_view>

namespace QelHttpd {

inline constexpr const char* kRequestTimeoutVariable = "QEL_HTTPD_TIMEOUTS";

// Applies the text to the head reader's and the bridge's limits.
void ApplyRequestTimeoutKnob(std::string_view text);

}  // namespace QelHttpd
