/*
 * Checks the byte format of the state protocol without a socket: requests are built, cut into
 * pieces and put through FrameReader, and answers are compared byte by byte. A request frame is a
 * four-byte big-endian length, the op, a two-byte key length, the key and the value; the length
 * does not count its own four bytes. Feed drives the reader as a connection would, taking out all
 * finished frames before it adds more bytes.
 */
#include "stated/StateProtocol.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

using namespace QelState;

namespace {

// Takes ints so that a test can list bytes such as 0xFF without casts; each is cut down to one
// byte.
std::vector<uint8_t> Frame(std::initializer_list<int> head, const std::string& rest = {})
{
    std::vector<uint8_t> out;
    for (int b : head)
        out.push_back(static_cast<uint8_t>(b));
    out.insert(out.end(), rest.begin(), rest.end());
    return out;
}

std::vector<uint8_t> RequestFrame(Op op, const std::string& key, const std::string& value = {})
{
    std::vector<uint8_t> out;
    EXPECT_TRUE(AppendRequest(out, op, key, std::span(reinterpret_cast<const uint8_t*>(value.data()), value.size())));
    return out;
}

// Feeds bytes in pieces of at most step and collects "op key=value" texts.
FrameReader::Result Feed(FrameReader& reader, const std::vector<uint8_t>& bytes, std::size_t step,
                         std::vector<std::string>& seen)
{
    std::size_t at = 0;
    for (;;) {
        Request r;
        FrameReader::Result result;
        // One commit can complete several frames, so Next is called until it has no more. Key and
        // value are copied into text here, before further bytes go into the reader.
        while ((result = reader.Next(r)) == FrameReader::Result::Ready)
            seen.push_back(std::to_string(static_cast<int>(r.op)) + " " + std::string(r.key) + "=" +
                           std::string(r.value.begin(), r.value.end()));
        // The end of the input is checked only after Next has run, so frames completed by the last
        // piece are still collected.
        if (result == FrameReader::Result::Broken || at == bytes.size())
            return result;
        auto space = reader.Space();
        EXPECT_FALSE(space.empty());
        EXPECT_LE(space.size(), kMaxFrame);
        // The piece is the smallest of the step, the free space and what is left: with a step of 7
        // and 3 bytes left, 3 are copied.
        const std::size_t n = std::min({step, space.size(), bytes.size() - at});
        std::memcpy(space.data(), bytes.data() + at, n);
        reader.Commit(n);
        at += n;
    }
}

}  // namespace

TEST(StateProtocol, PipelinedRequestsInAnyPieces)
{
    std::vector<uint8_t> stream;
    for (const auto& f : {RequestFrame(Op::Set, "a", "hello"), RequestFrame(Op::Get, "a"),
                          RequestFrame(Op::Remove, "key b"), RequestFrame(Op::Set, "e", ""),
                          RequestFrame(Op::Set, "big", std::string(kMaxFrame - 10, 'x'))})
        stream.insert(stream.end(), f.begin(), f.end());
    // A step of 1 splits each length and head, while a step of kMaxFrame can bring several small
    // frames in at once. The result must not depend on it.
    for (std::size_t step : {std::size_t{1}, std::size_t{7}, std::size_t{4096}, kMaxFrame}) {
        FrameReader reader;
        std::vector<std::string> seen;
        EXPECT_EQ(Feed(reader, stream, step, seen), FrameReader::Result::NeedMore) << step;
        ASSERT_EQ(seen.size(), 5u) << step;
        // The leading digit is the op as a number: 1 for Set, 2 for Get and 3 for Remove.
        EXPECT_EQ(seen[0], "1 a=hello");
        EXPECT_EQ(seen[1], "2 a=");
        EXPECT_EQ(seen[2], "3 key b=");
        EXPECT_EQ(seen[3], "1 e=");
        EXPECT_EQ(seen[4], "1 big=" + std::string(kMaxFrame - 10, 'x'));
        // Nothing may stay behind in the reader once the last frame has been taken.
        EXPECT_EQ(reader.Pending(), 0u);
    }
}

TEST(StateProtocol, BrokenFramesAreRecognised)
{
    const std::string maxBody(kMaxFrame - kFrameHeader - 3 - 1, 'v');
    // Each entry breaks one rule. In "key past the body" the length is 5 and the head takes 3 of
    // it, which leaves 2 bytes for a key that claims 3.
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {"length below the request head", Frame({0, 0, 0, 2, 1, 0})},
        {"length beyond the frame limit", Frame({0, 1, 0, 0})},
        {"huge length", Frame({0xFF, 0xFF, 0xFF, 0xFF})},
        {"unknown op", Frame({0, 0, 0, 4, 9, 0, 1}, "k")},
        {"op 0", Frame({0, 0, 0, 4, 0, 0, 1}, "k")},
        {"empty key", Frame({0, 0, 0, 3, 1, 0, 0})},
        {"key past the body", Frame({0, 0, 0, 5, 1, 0, 3}, "ke")},
        {"get with a value", Frame({0, 0, 0, 5, 2, 0, 1}, "kv")},
        {"remove with a value", Frame({0, 0, 0, 5, 3, 0, 1}, "kv")},
        {"one byte over the limit", [&] {
             std::vector<uint8_t> f = RequestFrame(Op::Set, "k", maxBody);
             f[3] += 1;  // the length claims one more byte than a frame may hold
             f.push_back('v');
             return f;
         }()},
    };
    for (const auto& c : cases) {
        FrameReader reader;
        std::vector<std::string> seen;
        // A good frame goes first, so each case also shows that a broken frame does not take away
        // the one before it.
        auto bytes = RequestFrame(Op::Get, "first");
        bytes.insert(bytes.end(), c.bytes.begin(), c.bytes.end());
        EXPECT_EQ(Feed(reader, bytes, 3, seen), FrameReader::Result::Broken) << c.what;
        EXPECT_EQ(seen.size(), 1u) << c.what;  // the good frame before it was taken
        Request r;
        // Broken is final: asking again must not make the reader go on behind the bad frame.
        EXPECT_EQ(reader.Next(r), FrameReader::Result::Broken) << c.what;
    }
}

TEST(StateProtocol, FramesAtTheLimit)
{
    // The largest value that fits with a one-byte key.
    const std::string largest(kMaxFrame - kFrameHeader - kRequestHead - 1, 'v');
    std::vector<uint8_t> out;
    ASSERT_TRUE(AppendRequest(out, Op::Set, "k", std::span(reinterpret_cast<const uint8_t*>(largest.data()), largest.size())));
    // Header, request head, one byte of key and the value add up to the limit exactly; one byte
    // more is refused below.
    EXPECT_EQ(out.size(), kMaxFrame);
    std::vector<uint8_t> none;
    const std::string over = largest + "v";
    EXPECT_FALSE(AppendRequest(none, Op::Set, "k", std::span(reinterpret_cast<const uint8_t*>(over.data()), over.size())));
    EXPECT_FALSE(AppendRequest(none, Op::Get, ""));
    // A refused request must leave the output untouched, or half a frame would end up in the
    // stream.
    EXPECT_TRUE(none.empty());

    std::vector<uint8_t> answer;
    AppendAnswer(answer, Status::NotFound);
    // The length of 1 counts just the status byte, and NotFound is 1.
    EXPECT_EQ(answer, Frame({0, 0, 0, 1, 1}));
    answer.clear();
    const uint8_t value[] = {'a', 'b'};
    AppendAnswer(answer, Status::Done, value);
    // The length of 3 is the status, 0 for Done, and two bytes of value.
    EXPECT_EQ(answer, Frame({0, 0, 0, 3, 0, 'a', 'b'}));
}
