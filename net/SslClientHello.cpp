// The ClientHello server-name parser of SslAcceptor. The bytes come
// straight from the network: every index is checked against the bytes
// received before it is read.
#include "net/SslAcceptor.h"
#include "net/TlsRecord.h"

namespace QelNetEngine {

namespace {

using Result = SslAcceptor::ParseHelloTypes;

using TlsRecord::kClientHello;
using TlsRecord::kHandshakeRecord;
using TlsRecord::kRecordHeader;
// Record header, handshake header, version and random.
constexpr size_t kSessionIdLengthAt = 43;
constexpr uint16_t kServerNameExtension = 0;
constexpr uint8_t kHostNameEntry = 0;
// Below this an extensions block cannot hold a server name.
constexpr size_t kMinExtensionsLength = 10;

// Covers space and the codes 9 to 13 (tab, line feed, vertical tab, form feed, carriage return)
// without consulting the locale.
bool IsAsciiSpace(char c) noexcept
{
    return c == ' ' || (c >= '\t' && c <= '\r');
}

// Each byte of 0x80 or above becomes '?', so the text is plain ASCII before the ends are trimmed.
// A name of spaces only comes back empty, which the caller reports as NoHost.
std::string AsciiHostName(std::span<const uint8_t> bytes)
{
    std::string text;
    text.reserve(bytes.size());
    for (uint8_t b : bytes)
        text.push_back(b < 0x80 ? static_cast<char>(b) : '?');
    size_t first = 0;
    size_t last = text.size();
    while (first < last && IsAsciiSpace(text[first]))
        ++first;
    while (last > first && IsAsciiSpace(text[last - 1]))
        --last;
    return text.substr(first, last - first);
}

}  // namespace

SslAcceptor::ParseHelloTypes SslAcceptor::GetSslClientHelloServerName(std::span<const uint8_t> received,
                                                                    std::string& host)
{
    // Cleared first, so host is empty for every result but OK.
    host.clear();
    // Both type checks come before the length checks: a wrong first byte is rejected at once
    // instead of waiting for more data as DataShort.
    if (!received.empty() && received[0] != kHandshakeRecord)
        return Result::NotHelloPacket;
    if (received.size() >= 6 && received[5] != kClientHello)
        return Result::NotHelloPacket;
    if (received.size() < kRecordHeader)
        return Result::DataShort;

    const size_t recordEnd = ReadUInt16(received, 3) + kRecordHeader;
    if (received.size() < recordEnd)
        return Result::DataShort;
    // Later lengths are checked against this one record, so bytes received after it are never
    // parsed as part of the hello.
    const std::span<const uint8_t> record = received.first(recordEnd);
    const size_t size = record.size();

    if (kSessionIdLengthAt >= size)
        return Result::DataError;
    // Each variable field's length gives the place of the next. With a 32-byte session id the
    // cipher length is at 43 + 1 + 32 = 76; with 4 cipher bytes the compression length is at 76 +
    // 2 + 4 = 82.
    const size_t cipherLengthAt = kSessionIdLengthAt + 1 + record[kSessionIdLengthAt];
    if (cipherLengthAt + 1 >= size)
        return Result::DataError;
    const size_t compressionLengthAt = cipherLengthAt + 2 + ReadUInt16(record, cipherLengthAt);
    if (compressionLengthAt >= size)
        return Result::DataError;

    const size_t extensionsLengthAt = compressionLengthAt + 1 + record[compressionLengthAt];
    // A hello may end after its compression methods: no extensions, so no
    // server name, and the default context serves it.
    if (extensionsLengthAt == size)
        return Result::NoHost;
    if (extensionsLengthAt + 1 >= size)
        return Result::DataError;
    const size_t extensionsLength = ReadUInt16(record, extensionsLengthAt);
    if (extensionsLength < kMinExtensionsLength)
        return Result::NoHost;
    const size_t extensionsAt = extensionsLengthAt + 2;
    // The check above ensures extensionsAt <= size, so the subtraction cannot wrap.
    if (extensionsLength > size - extensionsAt)
        return Result::DataError;
    return Parse_Extensions(record.subspan(extensionsAt, extensionsLength), host);
}

SslAcceptor::ParseHelloTypes SslAcceptor::Parse_Extensions(std::span<const uint8_t> data, std::string& host)
{
    size_t pos = 0;
    // pos never passes data.size(), because a body is skipped only after its length was found to
    // fit.
    while (data.size() - pos >= 4) {
        const uint16_t type = ReadUInt16(data, pos);
        const size_t length = ReadUInt16(data, pos + 2);
        const size_t bodyAt = pos + 4;
        if (type == kServerNameExtension) {
            if (length > data.size() - bodyAt)
                return Result::DataError;
            return Parse_Server_Name_Extension(data.subspan(bodyAt, length), host);
        }
        // An overlong extension of another type ends the search as NoHost, while an overlong
        // server name is a DataError.
        if (length > data.size() - bodyAt)
            break;
        pos = bodyAt + length;
    }
    return Result::NoHost;
}

SslAcceptor::ParseHelloTypes SslAcceptor::Parse_Server_Name_Extension(std::span<const uint8_t> data,
                                                                   std::string& host)
{
    // The list's own 2-byte length is skipped.
    size_t pos = 2;
    // pos starts at 2, so the first test keeps the subtraction from wrapping when data holds 0 or
    // 1 bytes. More than 3 bytes means an entry header and at least one name byte.
    while (pos < data.size() && data.size() - pos > 3) {
        const uint8_t type = data[pos];
        const size_t length = ReadUInt16(data, pos + 1);
        if (length < 3)
            return Result::NoHost;
        const size_t nameAt = pos + 3;
        if (length > data.size() - nameAt)
            return Result::DataError;
        // The first host name entry decides the result; entries of other types are stepped over.
        if (type == kHostNameEntry) {
            host = AsciiHostName(data.subspan(nameAt, length));
            return host.empty() ? Result::NoHost : Result::OK;
        }
        pos = nameAt + length;
    }
    return Result::NoHost;
}

}  // namespace QelNetEngine
