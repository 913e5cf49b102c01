/*
 * Checks how LogDatagram::Parse splits a log datagram into kind, site name and payload, and which
 * inputs it rejects. Each test builds its bytes with Datagram: a head of type, name length and the
 * payload length's high and low bytes, then a tail holding name and payload. A table covers small
 * and malformed input, and a second test takes both lengths to their maximum.
 */
#include "logd/LogDatagram.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using QelLogServer::LogRecord;
namespace LogDatagram = QelLogServer::LogDatagram;

namespace {

std::vector<uint8_t> Datagram(std::initializer_list<uint8_t> head, const std::string& tail = {})
{
    std::vector<uint8_t> v(head);
    v.insert(v.end(), tail.begin(), tail.end());
    return v;
}

std::string Text(std::span<const uint8_t> bytes) { return std::string(bytes.begin(), bytes.end()); }

}  // namespace

TEST(LogDatagram, Records)
{
    struct Case {
        const char* what;
        std::vector<uint8_t> datagram;
        bool parses;
        LogRecord::Kind kind;
        std::string site;
        std::string payload;
    };
    // The high length byte counts 256s, so {2, 1, 1, 0} announces a 1-byte name and 256 payload
    // bytes. The {2, 2, 0, 4} row needs 4 + 2 + 4 = 10 bytes but has 9, so it must be rejected.
    const Case cases[] = {
        {"system text", Datagram({1, 0, 0, 2}, "ok"), true, LogRecord::Kind::System, "", "ok"},
        {"system text ignores the name length", Datagram({1, 9, 0, 2}, "ok"), true, LogRecord::Kind::System, "", "ok"},
        {"bytes after the payload are ignored", Datagram({1, 0, 0, 2}, "okXYZ"), true, LogRecord::Kind::System, "",
         "ok"},
        {"site data", Datagram({2, 1, 0, 4}, "a{..}"), true, LogRecord::Kind::Site, "a", "{..}"},
        {"site payload length high byte", Datagram({2, 1, 1, 0}, "s" + std::string(256, 'x')), true,
         LogRecord::Kind::Site, "s", std::string(256, 'x')},
        {"too short", Datagram({1, 0, 0}), false, {}, "", ""},
        {"empty", Datagram({}), false, {}, "", ""},
        {"unknown type", Datagram({3, 0, 0, 2}, "ok"), false, {}, "", ""},
        {"type 0", Datagram({0, 0, 0, 2}, "ok"), false, {}, "", ""},
        {"system without payload", Datagram({1, 0, 0, 0}), false, {}, "", ""},
        {"system payload beyond the bytes", Datagram({1, 0, 0, 3}, "ok"), false, {}, "", ""},
        {"site without name", Datagram({2, 0, 0, 2}, "ok"), false, {}, "", ""},
        {"site without payload", Datagram({2, 1, 0, 0}, "a"), false, {}, "", ""},
        {"site name and payload beyond the bytes", Datagram({2, 2, 0, 4}, "ab{.."), false, {}, "", ""},
        {"site name beyond the bytes", Datagram({2, 200, 0, 1}, "abc"), false, {}, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto record = LogDatagram::Parse(c.datagram);
        // A mismatch here ends the whole test, so later rows do not run. Rejected rows stop after
        // this check; their kind, site and payload are only fillers.
        ASSERT_EQ(record.has_value(), c.parses);
        if (!record)
            continue;
        EXPECT_EQ(record->kind, c.kind);
        EXPECT_EQ(std::string(record->siteName), c.site);
        EXPECT_EQ(Text(record->payload), c.payload);
        // The payload starts after the 4 head bytes and the name: 5 for site "a", 4 for system
        // text, even when its name length byte says 9.
        EXPECT_EQ(record->payloadIndex, 4 + c.site.size());
    }
}

TEST(LogDatagram, LargestDatagramASenderBuilds)
{
    const std::string name(255, 'n');
    const std::string payload(65535, 'p');
    const auto datagram = Datagram({2, 255, 0xFF, 0xFF}, name + payload);
    // 4 + 255 + 65535 = 65794 bytes, the most the one-byte and two-byte length fields can
    // describe.
    ASSERT_EQ(datagram.size(), LogDatagram::kMaxDatagram);
    const auto record = LogDatagram::Parse(datagram);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->siteName.size(), 255u);
    EXPECT_EQ(record->payload.size(), 65535u);
}
