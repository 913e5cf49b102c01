// The log datagram as senders build it (integers unsigned, big-endian):
//   [0] type: 1 = system-log text, 2 = site-log data
//   [1] site-name length N (type 2 only)
//   [2..3] payload length L
//   [4..4+N) site name, then L payload bytes.
// Bytes after the payload are ignored; a record whose lengths run past the
// received bytes is not a record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace QelLogServer {

struct LogRecord {
    enum class Kind : uint8_t { System = 1, Site = 2 };

    Kind kind = Kind::System;
    // Empty for a system-log text.
    std::string_view siteName;
    std::span<const uint8_t> payload;
    // Offset of the payload in the datagram.
    std::size_t payloadIndex = 0;
};

namespace LogDatagram {

inline constexpr std::size_t kHeadLength = 4;
// The largest datagram a sender can build: head, a 255-byte name and a
// 65535-byte payload.
inline constexpr std::size_t kMaxDatagram = kHeadLength + 255 + 65535;

// The record a datagram carries, or nothing for a datagram that is too
// short, of an unknown type, with an empty name or payload, or with lengths
// beyond its bytes.
std::optional<LogRecord> Parse(std::span<const uint8_t> datagram) noexcept;

}  // namespace LogDatagram

}  // namespace QelLogServer
