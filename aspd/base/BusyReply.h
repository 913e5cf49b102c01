// The answer of a QelAspd process that cannot take a request now: 74 bytes
// of "503 Service unavailable" that close the connection.
#pragma once

#include <string_view>

namespace QelAspd::BusyReply {

inline constexpr std::string_view kText =
    "HTTP/1.1 503 Service unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

// Writes kText on the connection, continuing after partial writes; gives
// up silently on an error or when no room comes.
void Send(int fd);

}  // namespace QelAspd::BusyReply
