// One FastCGI record (protocol version 1) and its wire form: an 8-byte
// header (version, type, request id, content length, padding length,
// reserved; numbers big-endian), the content and zero padding up to a
// multiple of 8 bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace QelHttpd::FastCgi {

enum class RecordType : uint8_t {
    BeginRequest = 1,
    AbortRequest = 2,
    EndRequest = 3,
    Params = 4,
    Stdin = 5,
    Stdout = 6,
    Stderr = 7,
};

// A record over content it does not own: whoever made it keeps the bytes
// alive while the record is used.
class Record {
public:
    static constexpr uint8_t kVersion = 1;
    static constexpr std::size_t kHeaderSize = 8;
    static constexpr std::size_t kMaxContent = 65535;
    static constexpr std::size_t kMaxPadding = 255;
    // The largest record a peer can send.
    static constexpr std::size_t kMaxWireSize = kHeaderSize + kMaxContent + kMaxPadding;

    // content[offset, offset + length); a negative length takes the rest.
    // Throws std::out_of_range ("bodyIndex") for an offset outside the
    // content and std::invalid_argument ("Record_DataTooBig") for more
    // than 65535 bytes.
    Record(uint8_t version, uint8_t type, uint16_t requestId, std::span<const uint8_t> content, int64_t offset = 0,
           int64_t length = -1);

    uint8_t Version() const noexcept { return version_; }
    uint8_t Type() const noexcept { return type_; }
    uint16_t RequestId() const noexcept { return requestId_; }
    std::span<const uint8_t> Content() const noexcept { return content_; }
    // A copy of the content.
    std::vector<uint8_t> GetBody() const { return {content_.begin(), content_.end()}; }

    // Appends the wire bytes (header, content, zero padding).
    void AppendTo(std::vector<uint8_t>& out) const;

    static constexpr std::size_t PaddingFor(std::size_t length) noexcept { return (8 - length % 8) % 8; }
    static constexpr std::size_t WireSize(std::size_t length) noexcept
    {
        return kHeaderSize + length + PaddingFor(length);
    }
    // The header of a record of `length` content bytes with its padding.
    static void WriteHeader(std::span<uint8_t, kHeaderSize> out, RecordType type, uint16_t requestId,
                            std::size_t length) noexcept;
    // The bytes as records of `type` of at most 65535 content bytes each;
    // nothing for no bytes.
    static void AppendStream(std::vector<uint8_t>& out, RecordType type, uint16_t requestId,
                             std::span<const uint8_t> bytes);
    // One record without content.
    static void AppendEmpty(std::vector<uint8_t>& out, RecordType type, uint16_t requestId);

    // The first whole record at the start of `data` (its content a view
    // into data) and, in `used`, its wire size with padding; none while
    // bytes are missing.
    static std::optional<Record> TryCut(std::span<const uint8_t> data, std::size_t& used) noexcept;

private:
    Record() = default;

    std::span<const uint8_t> content_;
    uint16_t requestId_ = 0;
    uint8_t version_ = kVersion;
    uint8_t type_ = 0;
};

// The END_REQUEST content: application status (32 bits, big-endian) and
// protocol status. Throws std::out_of_range for fewer than 5 bytes.
struct EndRequestBody {
    int32_t AppStatus = 0;
    uint8_t ProtocolStatus = 0;
};
EndRequestBody ParseEndRequestBody(std::span<const uint8_t> content);

// The BEGIN_REQUEST content: the responder role, no flags (the responder
// closes the connection after the request).
std::span<const uint8_t, 8> BeginRequestBody() noexcept;

}  // namespace QelHttpd::FastCgi
