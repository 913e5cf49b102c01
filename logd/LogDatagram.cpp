/*
 * Turns one received datagram into a record whose name and payload are views into the datagram's
 * bytes, so the record may be used only while that buffer is unchanged.
 */
#include "logd/LogDatagram.h"

namespace QelLogServer::LogDatagram {

std::optional<LogRecord> Parse(std::span<const uint8_t> datagram) noexcept
{
    const std::size_t n = datagram.size();
    if (n < kHeadLength)
        return std::nullopt;
    // The high byte comes first: bytes 1 and 44 give 1 * 256 + 44 = 300.
    const std::size_t payloadLength = static_cast<std::size_t>(datagram[2]) * 256 + datagram[3];
    if (payloadLength == 0)
        return std::nullopt;

    LogRecord record;
    switch (datagram[0]) {
    case static_cast<uint8_t>(LogRecord::Kind::System):
        if (kHeadLength + payloadLength > n)
            return std::nullopt;
        record.kind = LogRecord::Kind::System;
        record.payloadIndex = kHeadLength;
        break;
    case static_cast<uint8_t>(LogRecord::Kind::Site): {
        const std::size_t nameLength = datagram[1];
        if (nameLength == 0 || kHeadLength + nameLength + payloadLength > n)
            return std::nullopt;
        record.kind = LogRecord::Kind::Site;
        record.siteName = std::string_view(reinterpret_cast<const char*>(datagram.data()) + kHeadLength, nameLength);
        record.payloadIndex = kHeadLength + nameLength;
        break;
    }
    default:
        return std::nullopt;
    }
    // Each accepted type has checked its lengths against n by now, so this range lies within the
    // datagram.
    record.payload = datagram.subspan(record.payloadIndex, payloadLength);
    return record;
}

}  // namespace QelLogServer::LogDatagram
