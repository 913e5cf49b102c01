// What the request-head tests of the local bridge and the proxy share: a
// client over IPv4, the built head as text and a test for one whole line.
#pragma once

#include "common/QelNetAddress.h"
#include "httpd/bridge/BridgeRequestHead.h"

#include <arpa/inet.h>

#include <cstdint>
#include <string>
#include <vector>

inline std::string Text(const std::vector<uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

inline QelHttpd::Bridge::ClientEndpoints V4Client(bool tls = false)
{
    QelHttpd::Bridge::ClientEndpoints client;
    client.Remote = QelCommon::QelNetAddress(inet_addr("10.1.2.3"), 40000);
    client.Local = QelCommon::QelNetAddress(inet_addr("10.9.9.9"), 8080);
    client.Tls = tls;
    return client;
}

inline bool Has(const std::string& head, const std::string& line)
{
    return head.find(line + "\r\n") != std::string::npos;
}
