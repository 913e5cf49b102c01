// The few bytes of the TLS record layer the acceptor looks at before the
// hand-shake: the record header and the first hand-shake message type.
#pragma once

#include <cstddef>
#include <cstdint>

namespace QelNetEngine::TlsRecord {

constexpr uint8_t kHandshakeRecord = 22;
constexpr uint8_t kClientHello = 1;
// Type, version and length.
constexpr size_t kRecordHeader = 5;

}  // namespace QelNetEngine::TlsRecord
