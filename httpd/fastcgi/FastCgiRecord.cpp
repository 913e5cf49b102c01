/*
 * Converts between FastCGI records and bytes, in both directions. A Record only views its content:
 * one built for sending points at the caller's bytes until AppendTo copies them out, and one cut
 * from received data points into that buffer. The bytes must therefore stay in place as long as
 * the record is used. Stream content is split by AppendStream, while the empty record that ends a
 * stream has to be added separately with AppendEmpty.
 */
#include "httpd/fastcgi/FastCgiRecord.h"

#include <algorithm>
#include <array>
#include <stdexcept>

namespace QelHttpd::FastCgi {

Record::Record(uint8_t version, uint8_t type, uint16_t requestId, std::span<const uint8_t> content, int64_t offset,
               int64_t length)
    : requestId_(requestId), version_(version), type_(type)
{
    // An offset equal to the content size is allowed and gives an empty record.
    if (offset < 0 || static_cast<uint64_t>(offset) > content.size())
        throw std::out_of_range("bodyIndex");
    const std::size_t rest = content.size() - static_cast<std::size_t>(offset);
    // A negative length means everything from offset on. The size limit is tested before the
    // range, so a length breaking both rules is reported as too big.
    const std::size_t count = length < 0 ? rest : static_cast<std::size_t>(length);
    if (count > kMaxContent)
        throw std::invalid_argument("Record_DataTooBig");
    if (count > rest)
        throw std::out_of_range("bodyIndex");
    content_ = content.subspan(static_cast<std::size_t>(offset), count);
}

void Record::WriteHeader(std::span<uint8_t, kHeaderSize> out, RecordType type, uint16_t requestId,
                         std::size_t length) noexcept
{
    out[0] = kVersion;
    out[1] = static_cast<uint8_t>(type);
    // Numbers go high byte first: a length of 300 is written as 1, 44.
    out[2] = static_cast<uint8_t>(requestId >> 8);
    out[3] = static_cast<uint8_t>(requestId);
    out[4] = static_cast<uint8_t>(length >> 8);
    out[5] = static_cast<uint8_t>(length);
    out[6] = static_cast<uint8_t>(PaddingFor(length));
    out[7] = 0;
}

void Record::AppendTo(std::vector<uint8_t>& out) const
{
    const std::size_t start = out.size();
    // Growing out may move its storage, so the view of it is taken afterwards, and content_ must
    // not point into out itself.
    out.resize(start + WireSize(content_.size()));
    std::span<uint8_t> wire(out.data() + start, WireSize(content_.size()));
    WriteHeader(wire.first<kHeaderSize>(), static_cast<RecordType>(type_), requestId_, content_.size());
    std::copy(content_.begin(), content_.end(), wire.begin() + kHeaderSize);
    std::fill(wire.begin() + static_cast<std::ptrdiff_t>(kHeaderSize + content_.size()), wire.end(), uint8_t(0));
}

void Record::AppendStream(std::vector<uint8_t>& out, RecordType type, uint16_t requestId,
                          std::span<const uint8_t> bytes)
{
    // Empty input writes nothing, since an empty record would end the stream.
    while (!bytes.empty()) {
        const std::size_t count = std::min(bytes.size(), kMaxContent);
        Record(kVersion, static_cast<uint8_t>(type), requestId, bytes.first(count)).AppendTo(out);
        bytes = bytes.subspan(count);
    }
}

void Record::AppendEmpty(std::vector<uint8_t>& out, RecordType type, uint16_t requestId)
{
    Record(kVersion, static_cast<uint8_t>(type), requestId, {}).AppendTo(out);
}

std::optional<Record> Record::TryCut(std::span<const uint8_t> data, std::size_t& used) noexcept
{
    if (data.size() < kHeaderSize)
        return std::nullopt;
    const std::size_t length = std::size_t(data[4]) << 8 | data[5];
    const std::size_t padding = data[6];
    // The sum cannot overflow: it is at most 8 + 65535 + 255 = 65798 bytes, which a receive buffer
    // must be able to hold for the largest record to be cut.
    const std::size_t whole = kHeaderSize + length + padding;
    // An incomplete record leaves used untouched, so the caller can receive more and try again
    // from the same start.
    if (data.size() < whole)
        return std::nullopt;
    Record record;
    record.version_ = data[0];
    record.type_ = data[1];
    record.requestId_ = static_cast<uint16_t>(data[2] << 8 | data[3]);
    record.content_ = data.subspan(kHeaderSize, length);
    used = whole;
    return record;
}

EndRequestBody ParseEndRequestBody(std::span<const uint8_t> content)
{
    if (content.size() < 5)
        throw std::out_of_range("END_REQUEST content shorter than 5 bytes.");
    EndRequestBody body;
    // Each byte is widened to unsigned before shifting, so a high first byte does not overflow
    // int; FF FF FF FF reads as -1.
    body.AppStatus = static_cast<int32_t>(uint32_t(content[0]) << 24 | uint32_t(content[1]) << 16 |
                                          uint32_t(content[2]) << 8 | uint32_t(content[3]));
    body.ProtocolStatus = content[4];
    return body;
}

std::span<const uint8_t, 8> BeginRequestBody() noexcept
{
    // Role 1 is the responder, and the zero flags byte asks it to close the connection after this
    // request. Static storage keeps the returned span valid.
    static constexpr std::array<uint8_t, 8> kBody{0, 1, 0, 0, 0, 0, 0, 0};
    return kBody;
}

}  // namespace QelHttpd::FastCgi
