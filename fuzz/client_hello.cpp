// Fuzzes the ClientHello server-name parser of the TLS acceptor. The input
// is the first bytes received on a TLS port. The parser must stay inside
// them, name a host only with OK, and ignore whatever follows the record.
#include "net/SslAcceptor.h"
#include "fuzz/FuzzCheck.h"

#include <cstdint>
#include <span>
#include <string>

namespace {

using QelNetEngine::SslAcceptor;
using Result = SslAcceptor::ParseHelloTypes;

bool IsAsciiSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::span<const uint8_t> bytes(data, size);
    std::string host = "stale";
    const Result result = SslAcceptor::GetSslClientHelloServerName(bytes, host);
    FUZZ_CHECK(static_cast<int>(result) >= 0 && static_cast<int>(result) <= 4);
    if (result == Result::OK) {
        FUZZ_CHECK(!host.empty() && host.size() <= size);
        FUZZ_CHECK(!IsAsciiSpace(host.front()) && !IsAsciiSpace(host.back()));
        for (char c : host)
            FUZZ_CHECK(static_cast<unsigned char>(c) < 0x80);
    } else {
        FUZZ_CHECK(host.empty());
    }

    // A complete record parses the same without the bytes after it.
    if (result != Result::DataShort && result != Result::NotHelloPacket) {
        const size_t recordEnd = SslAcceptor::ReadUInt16(bytes, 3) + size_t{5};
        FUZZ_CHECK(recordEnd <= size);
        std::string again;
        FUZZ_CHECK(SslAcceptor::GetSslClientHelloServerName(bytes.first(recordEnd), again) == result);
        FUZZ_CHECK(again == host);
    }
    return 0;
}
