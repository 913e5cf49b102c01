#include "common/ChunkedBodyScanner.h"
#include "common/HttpChunkedHelper.h"

#include <gtest/gtest.h>

#include "unit/common/ByteText.h"

using QelCommon::ChunkedBodyScanner;
using QelCommon::HttpChunkedHelper;
using QelTest::B;
using QelTest::S;
using namespace std::literals;
using Decoder = HttpChunkedHelper::Decoder;

namespace {

// Decodes the input fed in pieces of `piece` bytes; "<bad>" on a format
// error, "<open>" when the last chunk never came.
std::string DecodeInPieces(std::string_view input, size_t piece, bool streaming = false)
{
    Decoder d(streaming);
    std::string out;
    for (size_t at = 0; at < input.size(); at += piece)
        out += S(d.Decode(B(input.substr(at, piece))));
    if (d.BadFormat)
        return "<bad>";
    if (!d.IsComplete)
        return "<open>";
    return out;
}

// Where the scanner, fed in pieces, says the body ends; -1 when bad, -2 open.
int64_t ScanInPieces(std::string_view input, size_t piece)
{
    ChunkedBodyScanner s;
    for (size_t at = 0; at < input.size(); at += piece) {
        auto r = s.Feed(B(input.substr(at, piece)));
        if (r.Status == ChunkedBodyScanner::State::End)
            return static_cast<int64_t>(at + r.EndOffset);
        if (r.Status == ChunkedBodyScanner::State::BadFormat)
            return -1;
    }
    return -2;
}

}  // namespace

TEST(HttpChunkedHelper, Encoding)
{
    std::string payload(26, 'x');
    EXPECT_EQ(S(HttpChunkedHelper::ChunkedEncoding(B(payload))), "1a\r\n" + payload + "\r\n");
    EXPECT_EQ(S(HttpChunkedHelper::ChunkedEncoding(B(""))), "0\r\n\r\n");
    EXPECT_EQ(S(HttpChunkedHelper::ChunkedEncoding(B("abcdef"), 2, 3)), "3\r\ncde\r\n");
    EXPECT_EQ(S(HttpChunkedHelper::ChunkedEncoding(B("abcdef"), 2, 0)), "0\r\n\r\n");
    EXPECT_THROW(HttpChunkedHelper::ChunkedEncoding(B("abcdef"), 4, 3), std::out_of_range);
    EXPECT_EQ(S(HttpChunkedHelper::ChunkedEncoding("h\xC3\xA9"sv)), "3\r\nh\xC3\xA9\r\n");
    EXPECT_EQ(S(HttpChunkedHelper::ChunkedEncoding("\xE4\xB8\xAD"sv, QelCommon::TextEncoding::GBK)), "2\r\n\xD6\xD0\r\n");
    EXPECT_EQ(S(HttpChunkedHelper::CreateEndChunkedData()), "0\r\n\r\n");
    EXPECT_EQ(S(HttpChunkedHelper::CreateChunkedHandle(255)), "ff\r\n");
    EXPECT_EQ(S(HttpChunkedHelper::CreateChunkedHandle(0x1'0000'0000ull)), "100000000\r\n");
    std::vector<uint8_t> body(6);
    EXPECT_EQ(HttpChunkedHelper::PullLengthInfo(body, "1f"), 4);
    EXPECT_EQ(S(std::span<const uint8_t>(body).first(4)), "1f\r\n");
    EXPECT_THROW(HttpChunkedHelper::PullLengthInfo(body, "12345"), std::out_of_range);
    EXPECT_EQ(HttpChunkedHelper::HexCharToInt(B("1aF")), 0x1AF);
    EXPECT_EQ(HttpChunkedHelper::HexCharToInt(B("ffffffff")), -1);
    EXPECT_THROW(HttpChunkedHelper::HexCharToInt(B("1g")), std::invalid_argument);
}

TEST(HttpChunkedHelper, TailTest)
{
    struct Case { std::string_view bytes; int offset; bool end; } cases[] = {
        {"0\r\n\r\n", 0, true},
        {"5\r\nhello\r\n0\r\n\r\n", 0, true},
        {"xx5\r\nhello\r\n0\r\n\r\n", 2, true},
        {"10\r\n\r\n", 0, false},                       // the '0' does not start a line
        {"5\r\nhello\r\n0\r\nTrailer: t\r\n\r\n", 0, true},  // short trailer within the window
        {"0\r\nA-Much-Longer-Trailer-Line: value\r\n\r\n", 0, false},
        {"5\r\nhello\r\n", 0, false},
        {"0\r\n\r", 0, false},
        {"\n0\r\n\r\n", 0, true},
        {"x\n0\r\n\r\n", 1, true},                      // '0' one past the offset after an LF
        {"xy0\r\n\r\n", 1, false},
        // The known blind spot: data that ends like a closing chunk.
        {"7\r\n\r\n0\r\n\r\n\r\n", 0, true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(HttpChunkedHelper::IsEndChunked(B(c.bytes), c.offset, static_cast<int>(c.bytes.size()) - c.offset), c.end)
            << c.bytes;
    EXPECT_FALSE(HttpChunkedHelper::IsEndChunked(B("0\r\n\r\n"), 0, 4));
    EXPECT_FALSE(HttpChunkedHelper::IsEndChunked(B("0\r\n\r\n"), 1, 5));
}

TEST(HttpChunkedHelper, DecoderAndScannerAgree)
{
    struct Case { std::string_view body; std::string_view payload; } cases[] = {
        {"5\r\nhello\r\n0\r\n\r\n", "hello"},
        {"1\r\na\r\n2\r\nbc\r\n000\r\n\r\n", "abc"},
        {"A\r\n0123456789\r\n0\r\n\r\n", "0123456789"},
        {"00000005\r\nhello\r\n0\r\n\r\n", "hello"},
        {"7\r\n\r\n0\r\n\r\n\r\n0\r\n\r\n", "\r\n0\r\n\r\n"},  // data that looks like an end
        // format errors
        {"000000005\r\nhello\r\n0\r\n\r\n", "<bad>"},          // nine digits
        {"\r\nhello\r\n0\r\n\r\n", "<bad>"},                   // empty size line
        {"5;ext=1\r\nhello\r\n0\r\n\r\n", "<bad>"},            // extension
        {"5 \r\nhello\r\n0\r\n\r\n", "<bad>"},
        {"g\r\nhello\r\n0\r\n\r\n", "<bad>"},                  // not hexadecimal
        {"-5\r\nhello\r\n0\r\n\r\n", "<bad>"},
        {"5\rxhello\r\n0\r\n\r\n", "<bad>"},
        {"5\r\nhelloX\r\n0\r\n\r\n", "<bad>"},                 // data longer than its size
        {"5\r\nhello\rX0\r\n\r\n", "<bad>"},                   // CR without LF after the data
        {"5\r\nhelloX\n0\r\n\r\n", "<bad>"},                   // LF without CR after the data
        {"0\r\nTrailer: x\r\n\r\n", "<bad>"},                  // trailers
        {"0\r\n\n\r\n", "<bad>"},
        // incomplete
        {"5\r\nhello\r\n", "<open>"},
        {"5\r\nhel", "<open>"},
        {"0\r\n\r", "<open>"},
        {"ffffffff\r\nabc", "<open>"},
    };
    for (const auto& c : cases) {
        for (size_t piece : {size_t{1}, size_t{2}, size_t{3}, size_t{7}, size_t{1000}}) {
            EXPECT_EQ(DecodeInPieces(c.body, piece), c.payload) << c.body << " in pieces of " << piece;
            EXPECT_EQ(DecodeInPieces(c.body, piece, true), c.payload) << c.body << " streamed in pieces of " << piece;
            int64_t end = ScanInPieces(c.body, piece);
            int64_t expected = c.payload == "<bad>" ? -1 : c.payload == "<open>" ? -2 : static_cast<int64_t>(c.body.size());
            EXPECT_EQ(end, expected) << c.body << " in pieces of " << piece;
        }
    }
}

TEST(HttpChunkedHelper, DecoderAcrossCalls)
{
    Decoder d;
    EXPECT_EQ(S(d.Decode(B("5\r\nhello\r\n"))), "hello");
    EXPECT_FALSE(d.IsComplete);
    EXPECT_TRUE(d.Decode(B("0\r\n\r\nnext request")).empty());
    EXPECT_TRUE(d.IsComplete);
    EXPECT_EQ(d.BytesAfterEnd(), 12u);
    EXPECT_TRUE(d.Decode(B("5\r\nhello\r\n")).empty());  // complete: nothing more

    d.Release();
    EXPECT_FALSE(d.IsComplete);
    EXPECT_TRUE(d.Decode(B("5\r\n")).empty());  // fewer than 5 bytes are held
    EXPECT_EQ(d.HeldSize(), 3u);
    EXPECT_TRUE(d.Decode(B("he")).empty());
    EXPECT_EQ(d.HeldSize(), 5u);
    EXPECT_EQ(S(d.Decode(B("llo\r\n3\r\nab"))), "hello");
    EXPECT_EQ(d.HeldSize(), 5u);
    EXPECT_EQ(S(d.Decode(B("c\r\n0\r\n\r\n"))), "abc");
    EXPECT_TRUE(d.IsComplete);
    EXPECT_EQ(d.BytesAfterEnd(), 0u);

    // A format error after good chunks in the same call yields nothing, and
    // the decoder stays broken until released.
    d.Release();
    EXPECT_TRUE(d.Decode(B("1\r\na\r\nz\r\n")).empty());
    EXPECT_TRUE(d.BadFormat);
    EXPECT_TRUE(d.Decode(B("1\r\na\r\n0\r\n\r\n")).empty());
    d.Release();
    EXPECT_EQ(S(d.Decode(B("1\r\na\r\n0\r\n\r\n"))), "a");

    // Offsets, and a step that reports its parts.
    Decoder e;
    auto buf = B("zz3\r\nabc\r\n0\r\n\r\n");
    EXPECT_EQ(S(e.Decode(buf, 2, static_cast<int>(buf.size()) - 2)), "abc");
    EXPECT_THROW(e.Decode(buf, 2, static_cast<int>(buf.size())), std::out_of_range);
    Decoder f;
    auto step = f.RealDecode(buf, 2, static_cast<int>(buf.size()) - 2);
    EXPECT_EQ(step.Status, Decoder::kChunkData);
    EXPECT_EQ(S(step.Payload), "abc");
    EXPECT_EQ(step.Consumed, 8u);
    EXPECT_EQ(f.RealDecode(buf, 10, 5).Status, Decoder::kLastChunk);
    EXPECT_EQ(f.RealDecode(buf, 10, 4).Status, Decoder::kNeedMore);
}

TEST(HttpChunkedHelper, LargeSizesUse64Bits)
{
    // 0xFFFFFFFF does not fit a signed 32-bit size: the decoder waits for
    // the data instead of failing, and the scanner counts it exactly.
    Decoder d;
    EXPECT_TRUE(d.Decode(B("ffffffff\r\nabc")).empty());
    EXPECT_FALSE(d.BadFormat);
    ChunkedBodyScanner s;
    EXPECT_EQ(s.Feed(B("80000000\r\n")).Status, ChunkedBodyScanner::State::NeedMore);
    std::vector<uint8_t> block(1 << 20, 'x');
    for (int i = 0; i < 2048; ++i)
        ASSERT_EQ(s.Feed(block).Status, ChunkedBodyScanner::State::NeedMore);
    auto r = s.Feed(B("\r\n0\r\n\r\nrest"));
    EXPECT_EQ(r.Status, ChunkedBodyScanner::State::End);
    EXPECT_EQ(r.EndOffset, 7u);
    EXPECT_EQ(s.BodyLength(), 10u + 0x80000000ull + 7u);
    EXPECT_EQ(s.Feed(B("more")).Status, ChunkedBodyScanner::State::End);
    s.Reset();
    EXPECT_EQ(s.Feed(B("x")).Status, ChunkedBodyScanner::State::BadFormat);
    EXPECT_EQ(s.Feed(B("0\r\n\r\n")).Status, ChunkedBodyScanner::State::BadFormat);
}

TEST(HttpChunkedHelper, StreamingDecoderHandsOutDataAsItArrives)
{
    Decoder d(true);
    EXPECT_EQ(S(d.Decode(B("a\r\n0123"))), "0123");  // a chunk split across receives
    EXPECT_EQ(S(d.Decode(B("456"))), "456");
    EXPECT_EQ(S(d.Decode(B("789\r\n3\r"))), "789");
    EXPECT_EQ(d.HeldSize(), 0u);
    EXPECT_EQ(S(d.Decode(B("\nxyz\r\n0\r\n\r\nnext"))), "xyz");
    EXPECT_TRUE(d.IsComplete);
    EXPECT_EQ(d.BytesAfterEnd(), 4u);
    EXPECT_TRUE(d.Decode(B("1\r\na\r\n")).empty());

    // A chunk far larger than any buffer passes piece by piece.
    d.Release();
    EXPECT_TRUE(d.Decode(B("100000\r\n")).empty());
    std::vector<uint8_t> piece(8192, 'q');
    size_t out = 0;
    for (int i = 0; i < 128; ++i)
        out += d.Decode(piece).size();
    EXPECT_EQ(out, 0x100000u);
    EXPECT_TRUE(d.Decode(B("\r\n0\r\n\r\n")).empty());
    EXPECT_TRUE(d.IsComplete);
    EXPECT_FALSE(d.BadFormat);
}
