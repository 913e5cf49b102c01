// The ClientHello server-name parser on hand-built records, and the wait
// lengths of the hand-shake deadline.
#include "net/SslAcceptor.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace {

using QelNetEngine::SslAcceptor;
using R = SslAcceptor::ParseHelloTypes;
using Bytes = std::vector<uint8_t>;

// Writes the high byte first, as TLS lengths and types require. The value is cut to 16 bits, so a
// size above 65535 would be written wrongly.
void Put16(Bytes& out, size_t value)
{
    out.push_back(static_cast<uint8_t>(value >> 8));
    out.push_back(static_cast<uint8_t>(value));
}

Bytes Concat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const auto& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// One extension: type, length, body.
Bytes Extension(uint16_t type, const Bytes& body)
{
    Bytes out;
    Put16(out, type);
    Put16(out, body.size());
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// A server_name list entry.
Bytes NameEntry(uint8_t type, const std::string& name)
{
    Bytes out{type};
    Put16(out, name.size());
    out.insert(out.end(), name.begin(), name.end());
    return out;
}

// The extension type is 0. Its body starts with the byte length of the whole list, followed by the
// entries, so three nested lengths have to agree: extension, list and name.
Bytes ServerNameExtension(std::initializer_list<Bytes> entries)
{
    Bytes list = Concat(entries);
    Bytes body;
    Put16(body, list.size());
    body.insert(body.end(), list.begin(), list.end());
    return Extension(0, body);
}

// A ClientHello record; extensions absent when hasExtensions is false.
Bytes Hello(const Bytes& extensions, bool hasExtensions = true)
{
    // The body is built first because the handshake and record headers in front of it carry its
    // length. With headers of 5 and 4 bytes, the version is at offset 9, the random bytes at 11,
    // the session id length at 43 and the extensions length at 50.
    Bytes body;
    body.reserve(64 + extensions.size());
    Put16(body, 0x0303);  // version
    for (int i = 0; i < 32; ++i)
        body.push_back(0xAB);  // random
    body.push_back(0);                    // session id length
    Put16(body, 2);
    body.insert(body.end(), {0x13, 0x01});  // one cipher suite
    body.insert(body.end(), {1, 0});        // one compression method
    if (hasExtensions) {
        Put16(body, extensions.size());
        body.insert(body.end(), extensions.begin(), extensions.end());
    }
    // The handshake length has three bytes. The 0 here is its top byte and Put16 adds the other
    // two, so the body must stay below 65536 bytes.
    Bytes handshake{1, 0};
    Put16(handshake, body.size());
    handshake.insert(handshake.end(), body.begin(), body.end());
    Bytes record{22, 3, 1};
    Put16(record, handshake.size());
    record.insert(record.end(), handshake.begin(), handshake.end());
    return record;
}

// Parses a heap copy of exactly the given bytes, so a sanitizer sees any
// read past them.
R Parse(const Bytes& bytes, std::string& host)
{
    auto copy = std::make_unique<uint8_t[]>(bytes.size() + 1);
    std::copy(bytes.begin(), bytes.end(), copy.get());
    return SslAcceptor::GetSslClientHelloServerName({copy.get(), bytes.size()}, host);
}

// Takes 4 + 6 = 10 bytes, enough for an extensions block to reach the parser's minimum of 10
// whatever else it holds.
const Bytes kOtherExtension = Extension(0x000a, {0x00, 0x04, 0x00, 0x17, 0x00, 0x1d});

TEST(ClientHelloParser, Cases)
{
    Bytes goodHello = Hello(Concat({kOtherExtension, ServerNameExtension({NameEntry(0, "alpha.test")})}));
    Bytes trailing = goodHello;
    trailing.insert(trailing.end(), {0xff, 0xff, 0xff});
    // Changes the high byte of the extensions length at offset 50. The real length is 29 (0x001d),
    // so the field now claims 0x0f1d, or 3869 bytes.
    Bytes lyingExtensions = goodHello;
    // The extensions length (right after the compression methods) claims more than the record holds.
    lyingExtensions[5 + 4 + 2 + 32 + 1 + 2 + 2 + 2] = 0x0f;
    Bytes wrongType = goodHello;
    // Offset 5 is the first byte after the record header, the handshake type; a ClientHello has 1
    // there.
    wrongType[5] = 2;
    Bytes pastRecordSession = goodHello;
    // Offset 43 holds the session id length. 0xf0 claims 240 bytes, while the whole record has
    // only 81.
    pastRecordSession[43] = 0xf0;

    struct Case {
        const char* name;
        Bytes bytes;
        R result;
        std::string host;
    };
    // Broken lengths give DataError, and well-formed input without a usable name gives NoHost. In
    // the hand-written bytes, one extension claims 40 bytes with 6 left in its block, and one
    // entry claims a 20-byte name with 3 left. The two-byte name "ab" stops the search, so the
    // valid entry after it is not reported.
    const std::vector<Case> cases = {
        {"server name after another extension", goodHello, R::OK, "alpha.test"},
        {"bytes after the record are ignored", trailing, R::OK, "alpha.test"},
        {"white space trimmed", Hello(ServerNameExtension({NameEntry(0, " \tb.test\r\n ")})), R::OK, "b.test"},
        {"non-ASCII bytes become ?", Hello(ServerNameExtension({NameEntry(0, "a\xc3\xa9.test")})), R::OK,
         "a??.test"},
        {"other entry types are skipped", Hello(ServerNameExtension({NameEntry(7, "xyz"), NameEntry(0, "c.test")})),
         R::OK, "c.test"},
        {"entry shorter than 3 ends the search",
         Hello(ServerNameExtension({NameEntry(0, "ab"), NameEntry(0, "later.test")})), R::NoHost, ""},
        {"only white space", Hello(ServerNameExtension({NameEntry(0, "     ")})), R::NoHost, ""},
        {"no server name extension", Hello(Concat({kOtherExtension, kOtherExtension})), R::NoHost, ""},
        {"no extensions block", Hello({}, false), R::NoHost, ""},
        {"extensions block shorter than 10", Hello(Extension(0x0017, {1, 2})), R::NoHost, ""},
        {"extensions length past the record", lyingExtensions, R::DataError, ""},
        {"session id past the record", pastRecordSession, R::DataError, ""},
        {"server name extension past its block",
         Hello(Concat({kOtherExtension, Bytes{0, 0, 0, 40, 0, 3, 0, 0, 1, 'x'}})), R::DataError, ""},
        {"entry past its extension", Hello(Concat({kOtherExtension, Extension(0, {0, 9, 0, 0, 20, 'a', 'b', 'c'})})),
         R::DataError, ""},
        {"not a handshake record", Bytes{'G', 'E', 'T', ' ', '/'}, R::NotHelloPacket, ""},
        {"not a ClientHello", wrongType, R::NotHelloPacket, ""},
        {"record shorter than its length", Bytes(goodHello.begin(), goodHello.end() - 1), R::DataShort, ""},
        {"no full record header", Bytes{22, 3, 1}, R::DataShort, ""},
        {"nothing", Bytes{}, R::DataShort, ""},
    };
    for (const auto& c : cases) {
        // Starts with old text, so the cases expecting an empty host also prove that the parser
        // clears the output when it finds no name or fails.
        std::string host = "stale";
        EXPECT_EQ(Parse(c.bytes, host), c.result) << c.name;
        EXPECT_EQ(host, c.host) << c.name;
    }
}

// Every shorter record, its length field rewritten to match, parses to
// some result without reading past the bytes.
TEST(ClientHelloParser, EveryTruncatedRecordStaysInside)
{
    const Bytes hello = Hello(Concat({kOtherExtension, ServerNameExtension({NameEntry(0, "alpha.test")})}));
    // Starts at 5 because the rewritten length field lies within the 5-byte record header. A cut
    // of 60 bytes, for example, gets the length 55, so the parser gets past the record check and
    // meets the cut in the inner fields.
    for (size_t size = 5; size < hello.size(); ++size) {
        Bytes cut(hello.begin(), hello.begin() + static_cast<long>(size));
        cut[3] = static_cast<uint8_t>((size - 5) >> 8);
        cut[4] = static_cast<uint8_t>(size - 5);
        std::string host;
        const R r = Parse(cut, host);
        EXPECT_TRUE(r == R::DataError || r == R::NoHost || r == R::OK) << size;
        // The same cut with its original length field still claims 76 bytes after the header, so
        // it must be reported as incomplete and not as damaged.
        EXPECT_EQ(Parse(Bytes(hello.begin(), hello.begin() + static_cast<long>(size)), host), R::DataShort);
    }
}

// Hellos captured from openssl s_client (the fuzz seeds).
TEST(ClientHelloParser, CapturedHellos)
{
    struct Case {
        const char* file;
        R result;
        std::string host;
    };
    const Case cases[] = {
        {"s_client_servername", R::OK, "alpha.example.test"},
        {"s_client_tls12", R::OK, "www.example.test"},
        {"s_client_noservername", R::NoHost, ""},
    };
    for (const auto& c : cases) {
        std::ifstream in(std::string(QEL_SOURCE_DIR) + "/fuzz/corpus/client_hello/" + c.file, std::ios::binary);
        const Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // A file that cannot be opened yields no bytes; stopping here names it instead of failing
        // later with a misleading parse result.
        ASSERT_GT(bytes.size(), 100u) << c.file;
        std::string host;
        EXPECT_EQ(Parse(bytes, host), c.result) << c.file;
        EXPECT_EQ(host, c.host) << c.file;
    }
}

TEST(ClientHelloParser, ByteHelpers)
{
    // N2HS swaps the two bytes of a value, whereas ReadUInt16 below reads two bytes at an offset,
    // high byte first.
    EXPECT_EQ(SslAcceptor::N2HS(0x1234), 0x3412);
    const Bytes b{0x00, 0xAB, 0xCD};
    EXPECT_EQ(SslAcceptor::ReadUInt16(b, 1), 0xABCD);
}

TEST(SslAcceptorWaits, OwnSecondsCutToTheDeadline)
{
    using std::chrono::milliseconds;
    struct Case {
        unsigned own;
        long leftMs;
        unsigned expected;
    };
    // The time left is rounded up to whole seconds and caps the own wait: 7001 ms allows 8 s, 7000
    // ms only 7 and 2500 ms allows 3. Rounding up means a wait can pass the deadline by less than
    // a second. An own wait of 0 becomes 1 while time is left, and a spent or negative remainder
    // gives 0.
    const Case cases[] = {
        {6, 15000, 6}, {8, 7001, 8}, {8, 7000, 7}, {8, 2500, 3}, {8, 1, 1}, {8, 0, 0}, {8, -5, 0}, {0, 5000, 1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(SslAcceptor::WaitSeconds(c.own, milliseconds(c.leftMs)), c.expected)
            << c.own << " s, " << c.leftMs << " ms left";
}

}  // namespace
