// The FastCGI wire forms: records with their padding, name-value lengths,
// request ids, and cutting records out of a byte stream.
#include "httpd/fastcgi/FastCgiNameValuePair.h"
#include "httpd/fastcgi/FastCgiRecord.h"
#include "httpd/fastcgi/FastCgiRequestId.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

using namespace QelHttpd::FastCgi;
using Bytes = std::vector<uint8_t>;

namespace {

// Pins the exact bytes of the FastCGI encoding and the errors for input that does not fit it.
// Records are written to a byte vector and compared with literal bytes, or cut back out of a
// stream with TryCut, which reports through its second argument how many bytes the record took.
// The name-value tests write lengths at a moving position and then check a whole parameter block.
// Request ids come from state shared by the whole process, so their test restarts the counter
// before drawing.
Bytes Wire(RecordType type, uint16_t id, const Bytes& content)
{
    Bytes out;
    Record(Record::kVersion, uint8_t(type), id, content).AppendTo(out);
    return out;
}

}  // namespace

TEST(FastCgiRecord, WireFormAndPadding)
{
    // Padding brings the content to a multiple of 8: 9 bytes need 7 more, and 65535, the most a
    // two-byte length can hold, needs 1.
    struct Case {
        std::size_t length;
        std::size_t padding;
    } const cases[] = {{0, 0}, {1, 7}, {7, 1}, {8, 0}, {9, 7}, {16, 0}, {65535, 1}};
    for (const auto& c : cases) {
        const Bytes content(c.length, 0xAB);
        const Bytes wire = Wire(RecordType::Stdin, 0x1234, content);
        ASSERT_EQ(wire.size(), 8 + c.length + c.padding) << c.length;
        EXPECT_EQ(wire[0], 1);
        EXPECT_EQ(wire[1], 5);
        // The id and the length both go out high byte first, so 0x1234 becomes 0x12, 0x34.
        EXPECT_EQ(wire[2], 0x12);
        EXPECT_EQ(wire[3], 0x34);
        EXPECT_EQ(wire[4], c.length >> 8);
        EXPECT_EQ(wire[5], c.length & 0xFF);
        EXPECT_EQ(wire[6], c.padding) << c.length;
        EXPECT_EQ(wire[7], 0);
        EXPECT_TRUE(std::all_of(wire.begin() + 8, wire.begin() + 8 + long(c.length), [](uint8_t b) { return b == 0xAB; }));
        EXPECT_TRUE(std::all_of(wire.end() - long(c.padding), wire.end(), [](uint8_t b) { return b == 0; }));
    }
    EXPECT_EQ(Wire(RecordType::BeginRequest, 1, Bytes(BeginRequestBody().begin(), BeginRequestBody().end())),
              (Bytes{1, 1, 0, 1, 0, 8, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0}));
}

TEST(FastCgiRecord, ConstructorChecksItsRange)
{
    const Bytes content(10, 1);
    // The argument after the content is an offset and the next one a length; without a length the
    // rest is taken, here 10 - 4 = 6 bytes.
    EXPECT_EQ(Record(1, 6, 1, content, 4).Content().size(), 6u);
    EXPECT_EQ(Record(1, 6, 1, content, 4, 2).GetBody(), Bytes(2, 1));
    // An offset equal to the size is allowed and gives an empty record; one more is out of range.
    // So is 4 + 7 = 11, which runs past the 10 bytes.
    EXPECT_EQ(Record(1, 6, 1, content, 10).Content().size(), 0u);
    EXPECT_THROW(Record(1, 6, 1, content, 11), std::out_of_range);
    EXPECT_THROW(Record(1, 6, 1, content, -1), std::out_of_range);
    EXPECT_THROW(Record(1, 6, 1, content, 4, 7), std::out_of_range);
    const Bytes big(65536, 0);
    // Caught by hand and not with EXPECT_THROW because the message text is checked too.
    try {
        Record(1, 4, 1, big);
        FAIL() << "a 65536-byte record was accepted";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Record_DataTooBig");
    }
}

TEST(FastCgiRecord, StreamsSplitAtTheRecordLimit)
{
    Bytes out;
    Record::AppendStream(out, RecordType::Stdin, 3, Bytes(65535 + 10, 7));
    // 65545 bytes become one full record and one of 10 bytes. With header and padding they take 8
    // + 65535 + 1 and 8 + 10 + 6 bytes.
    ASSERT_EQ(out.size(), Record::WireSize(65535) + Record::WireSize(10));
    std::size_t used = 0;
    auto first = Record::TryCut(out, used);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->Content().size(), 65535u);
    // used counts from the start of the span passed in, so a caller has to move the span forward
    // by it after each cut.
    auto second = Record::TryCut(std::span<const uint8_t>(out).subspan(used), used);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->Content().size(), 10u);
    out.clear();
    // An empty stream writes nothing at all, so AppendStream does not produce the empty record
    // that marks a stream's end.
    Record::AppendStream(out, RecordType::Stdin, 3, {});
    EXPECT_TRUE(out.empty());
}

TEST(FastCgiRecord, CuttingWaitsForWholeRecordsAndSkipsAnyPadding)
{
    // A STDOUT record of 3 bytes with 255 padding bytes, then END_REQUEST.
    Bytes stream{1, 6, 0, 9, 0, 3, 255, 0, 'a', 'b', 'c'};
    // Non-zero filler, and far more than the 7 bytes alignment could ask for: the reader has to go
    // by the header's padding count.
    stream.insert(stream.end(), 255, 0xEE);
    const Bytes end{1, 3, 0, 9, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    stream.insert(stream.end(), end.begin(), end.end());

    std::size_t used = 0;
    // Tries every prefix from 0 to 265 bytes of the 266-byte record. Even with only the last
    // padding byte missing, nothing may be cut.
    for (std::size_t n = 0; n < 8 + 3 + 255; ++n)
        EXPECT_FALSE(Record::TryCut(std::span<const uint8_t>(stream).first(n), used)) << n;
    auto record = Record::TryCut(stream, used);
    ASSERT_TRUE(record);
    EXPECT_EQ(used, 8u + 3 + 255);
    EXPECT_EQ(record->Type(), 6);
    EXPECT_EQ(record->RequestId(), 9);
    EXPECT_EQ(record->GetBody(), (Bytes{'a', 'b', 'c'}));
    auto next = Record::TryCut(std::span<const uint8_t>(stream).subspan(used), used);
    ASSERT_TRUE(next);
    EXPECT_EQ(next->Type(), 3);
    const auto status = ParseEndRequestBody(next->Content());
    EXPECT_EQ(status.AppStatus, 0);
    EXPECT_EQ(status.ProtocolStatus, 0);
}

TEST(FastCgiRecord, EndRequestStatuses)
{
    // The application status is four bytes, high byte first, read as a signed number, so four 0xFF
    // bytes give -1. The protocol status is the fifth byte, which makes five bytes the shortest
    // body accepted.
    EXPECT_EQ(ParseEndRequestBody(Bytes{0, 0, 0, 255, 0}).AppStatus, 255);
    EXPECT_EQ(ParseEndRequestBody(Bytes{0xFF, 0xFF, 0xFF, 0xFF, 3, 0, 0, 0}).AppStatus, -1);
    EXPECT_EQ(ParseEndRequestBody(Bytes{0, 0, 0, 0, 3}).ProtocolStatus, 3);
    EXPECT_THROW(ParseEndRequestBody(Bytes{0, 0, 0, 0}), std::out_of_range);
}

TEST(FastCgiNameValuePair, LengthForms)
{
    // 127 is the last length that fits one byte. From 128 on there are four, with the top bit set
    // as a mark, which leaves 31 bits and a maximum of 0x7FFFFFFF.
    struct Case {
        int64_t length;
        Bytes wire;
    } const cases[] = {
        {0, {0}},
        {127, {127}},
        {128, {0x80, 0, 0, 0x80}},
        {65535, {0x80, 0, 0xFF, 0xFF}},
        {0x7FFFFFFF, {0xFF, 0xFF, 0xFF, 0xFF}},
    };
    for (const auto& c : cases) {
        Bytes out(4, 0xCC);
        std::size_t pos = 0;
        NameValuePair::WriteLength(out, pos, c.length);
        EXPECT_EQ(pos, c.wire.size()) << c.length;
        EXPECT_EQ(Bytes(out.begin(), out.begin() + long(pos)), c.wire) << c.length;
    }
    Bytes out(3);
    std::size_t pos = 0;
    // Lengths that cannot be encoded are invalid_argument; valid ones that lack room are
    // out_of_range. 128 needs four bytes and the buffer has three, and at position 3 not even a
    // one-byte length fits.
    EXPECT_THROW(NameValuePair::WriteLength(out, pos, -1), std::invalid_argument);
    EXPECT_THROW(NameValuePair::WriteLength(out, pos, int64_t(1) << 31), std::invalid_argument);
    EXPECT_THROW(NameValuePair::WriteLength(out, pos, 128), std::out_of_range);
    pos = 3;
    EXPECT_THROW(NameValuePair::WriteLength(out, pos, 1), std::out_of_range);
}

TEST(FastCgiNameValuePair, BlockKeepsOrderAndSizes)
{
    FastCgiParams params;
    params.Add("A", "1");
    params.Add(std::string(127, 'n'), std::string(128, 'v'));
    params.Add("EMPTY", "");
    const Bytes block = NameValuePair::GetData(params);
    // Each pair carries both lengths before its name and value. The second pair mixes the forms:
    // one byte for 127, four bytes for 128.
    Bytes want{1, 1, 'A', '1', 127, 0x80, 0, 0, 0x80};
    want.insert(want.end(), 127, 'n');
    want.insert(want.end(), 128, 'v');
    const Bytes tail{5, 0, 'E', 'M', 'P', 'T', 'Y'};
    want.insert(want.end(), tail.begin(), tail.end());
    EXPECT_EQ(block, want);
}

TEST(FastCgiRequestIds, RunFromOneAndWrapAfter65525)
{
    // Restart takes the last id used, not the next one, so 0 leads to 1 and 65524 to 65525.
    RequestIds::Restart(0);
    EXPECT_EQ(RequestIds::Next(), 1);
    EXPECT_EQ(RequestIds::Next(), 2);
    RequestIds::Restart(65524);
    EXPECT_EQ(RequestIds::Next(), 65525);
    EXPECT_EQ(RequestIds::Next(), 1);
    // A counter already beyond the last id also goes back to 1 and never yields 0 here.
    RequestIds::Restart(65535);
    EXPECT_EQ(RequestIds::Next(), 1);
}
