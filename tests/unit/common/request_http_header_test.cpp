/*
 * Exercises the request header table: parsing a raw block, looking up and changing entries, and
 * writing them back as bytes. Names are matched without regard to case, and a repeated name is
 * merged into one entry or makes the block bad, depending on the header. A malformed block is
 * reported through Bad() with an empty table, not by an exception, whereas adding a name to a full
 * table throws. The last tests feed the written bytes back into the parser and append them after a
 * request line.
 */
#include "common/RequestHttpHeader.h"

#include <gtest/gtest.h>

#include "unit/common/ByteText.h"

using QelCommon::RequestHttpHeader;
using QelTest::B;
using QelTest::S;
using namespace std::literals;

namespace {

// The request line is exactly 16 bytes, hence the start offset, and "BODY" follows the block so
// that a parser reading past its given length would show up in the results. The buffer outlives
// the call but is overwritten by the next one on the same thread.
RequestHttpHeader ParseBlock(std::string_view block)
{
    // Parse from the middle of a larger buffer, as the intakes do.
    static thread_local std::string buffer;
    buffer = "GET / HTTP/1.1\r\n";
    buffer.append(block);
    buffer.append("BODY");
    return RequestHttpHeader(B(buffer), 16, static_cast<int>(block.size()));
}

std::string Numbered(std::string_view prefix, int i)
{
    std::string name(prefix);
    name.append(std::to_string(i));
    return name;
}

}  // namespace

TEST(RequestHttpHeader, ParsesAndMergesRepeats)
{
    // Entries are expected in order of first appearance. Equal repeats of Host or Content-Length
    // collapse, while list headers keep every value, so Accept gives "a, b, a"; Cookie is joined
    // with "; " instead of a comma. A non-ASCII character gives one "?" per byte here.
    struct Case {
        std::string_view block;
        std::vector<std::pair<std::string, std::string>> entries;  // name as received, value
    } cases[] = {
        {"", {}},
        {"\r\n", {}},
        {"Host: a\r\n\r\n", {{"Host", "a"}}},
        {"Host:a\r\nAccept:  x y \r\n\r\n", {{"Host", "a"}, {"Accept", "x y"}}},
        {"Host: a\r\nhost: a\r\n\r\n", {{"Host", "a"}}},                  // equal repeat changes nothing
        {"Content-Length: 5\r\ncontent-length: 5\r\n\r\n", {{"Content-Length", "5"}}},
        {"Accept: a\r\nACCEPT: b\r\nAccept: a\r\n\r\n", {{"Accept", "a, b, a"}}},
        {"Cookie: a=1\r\ncookie: b=2\r\n\r\n", {{"Cookie", "a=1; b=2"}}},
        {"X-Empty:   \r\nX-Empty2:\r\nHost: h\r\n\r\n", {{"Host", "h"}}},    // empty values dropped
        {"X: \xC3\xA9\r\n\r\n", {{"X", "??"}}},                             // read as ASCII
        {"A: 1\r\n\r\nB: 2\r\n", {{"A", "1"}}},                             // stops at the empty line
        {"A: 1\r\nB: 2\r\n", {{"A", "1"}, {"B", "2"}}},                     // a block without the empty line
        {"Host: a:b:c\r\n\r\n", {{"Host", "a:b:c"}}},
        {"X:\ta\tb\t\r\n\r\n", {{"X", "a\tb"}}},                         // HTAB is the one control byte allowed
    };
    for (const auto& c : cases) {
        RequestHttpHeader t = ParseBlock(c.block);
        ASSERT_FALSE(t.Bad()) << c.block;
        ASSERT_EQ(t.Count(), static_cast<int>(c.entries.size())) << c.block;
        for (int i = 0; i < t.Count(); ++i)
            EXPECT_EQ(*t.Item(i), c.entries[static_cast<size_t>(i)]) << c.block;
    }
}

TEST(RequestHttpHeader, MalformedBlocksAreBad)
{
    std::string sixty, sixtyOne;
    // Builds two blocks that differ by one line, to hit the limit from both sides: 60 names are
    // accepted and 61 are bad.
    for (int i = 0; i < 61; ++i) {
        std::string line = Numbered("H", i);
        line.append(": v\r\n");
        if (i < 60)
            sixty.append(line);
        sixtyOne.append(line);
    }
    sixty.append("\r\n");
    sixtyOne.append("\r\n");
    EXPECT_FALSE(ParseBlock(sixty).Bad());
    EXPECT_EQ(ParseBlock(sixty).Count(), 60);

    std::string_view bad[] = {
        "Host : a\r\n\r\n",                               // blank before ':'
        " Host: a\r\n\r\n",                               // folded or indented line
        "Ho\tst: a\r\n\r\n",
        "H(st: a\r\n\r\n",
        ": a\r\n\r\n",                                    // empty name
        "NoColon\r\nHost: a\r\n\r\n",                     // a line without ':'
        "Host: a\nAccept: b\r\n\r\n",                     // bare LF
        "Host: a\rAccept: b\r\n\r\n",                     // bare CR
        "Host: a\r\n\n",
        "Host: a\r\n\r",                                  // cut-off line end
        "Host: a",                                        // no CR LF
        "Content-Length: 5\r\nContent-Length: 6\r\n\r\n", // two lengths
        "Host: a\r\nHOST: b\r\n\r\n",                     // two hosts
        "Host: \xC3\xA9\r\nHost: x\r\n\r\n",
        "X: a\0b\r\n\r\n"sv,                           // NUL inside a value
        "X: \0\r\n\r\n"sv,                             // a value that is only NUL
        "X: a\x01\r\n\r\n",                             // other control bytes
        "X: a\x1f\r\n\r\n",
        "X: \x0b a\r\n\r\n",                            // a control byte where white space is trimmed
        "X: a\x0c\r\n\r\n",
        "X: a\x7f\r\n\r\n",                             // DEL
        "Host: a\r\nX: ok\r\nY: b\x00\r\n\r\n"sv,
    };
    for (auto block : bad) {
        RequestHttpHeader t = ParseBlock(block);
        EXPECT_TRUE(t.Bad()) << block;
        // Lines that were good before the bad one must not remain: "Host: a" followed by "HOST: b"
        // leaves no entry at all.
        EXPECT_EQ(t.Count(), 0) << block;
        // TryParse must agree on the bare block, with no bytes around it.
        EXPECT_FALSE(RequestHttpHeader::TryParse(B(block), 0, static_cast<int>(block.size()))) << block;
    }
    EXPECT_TRUE(ParseBlock(sixtyOne).Bad());
    std::string_view ok = "Host: a\r\n\r\n";
    // Starting at 2 with the full length would run two bytes past the end.
    EXPECT_TRUE(RequestHttpHeader(B(ok), 2, static_cast<int>(ok.size())).Bad());  // range outside the buffer
    EXPECT_TRUE(RequestHttpHeader(B(ok), -1, 3).Bad());
    EXPECT_TRUE(RequestHttpHeader::TryParse(B(ok), 0, static_cast<int>(ok.size())));
}

TEST(RequestHttpHeader, LookupAndChange)
{
    std::string block;
    for (int i = 0; i < 10; ++i)
        block.append(Numbered("H", i)).append(": v\r\n");
    block.append("\r\n");
    RequestHttpHeader t = ParseBlock(block);
    ASSERT_EQ(t.Count(), 10);
    // Ten parsed entries leave room for eight more, which the loop below uses up.
    EXPECT_EQ(t.Max(), 18);
    EXPECT_EQ(t.IndexOf("h3"), 3);
    EXPECT_EQ(t.IndexOf(""), -1);
    EXPECT_EQ(t.Item("H3"), "v"sv);
    EXPECT_FALSE(t.Item("nope"));
    EXPECT_FALSE(t.Item(""));
    EXPECT_FALSE(t.Item(10));
    EXPECT_FALSE(t.Item(-1));

    t.SetItem("h3", "new"sv);
    EXPECT_EQ(*t.Item(3), (std::pair<std::string, std::string>{"H3", "new"}));  // first spelling stays
    // Clearing a name that is not there must not add an entry.
    t.SetItem("missing", std::nullopt);
    EXPECT_EQ(t.Count(), 10);
    for (int i = 0; i < 8; ++i)
        t.SetItem(Numbered("N", i), "x"sv);
    EXPECT_EQ(t.Count(), 18);
    try {
        t.SetItem("Ninth", "x"sv);
        FAIL() << "a full table took a ninth name";
    } catch (const std::length_error& e) {
        EXPECT_STREQ(e.what(), "QelCommon.RequestHttpdHeader.this[string]: Buffer is full.");
    }
    // Replacing needs no free slot, so it still works when the table is full.
    t.SetItem("H0", "replaced-in-a-full-table"sv);
    EXPECT_EQ(t.Item("h0"), "replaced-in-a-full-table"sv);

    // Removal moves the last entry into the hole.
    RequestHttpHeader three = ParseBlock("A: 1\r\nB: 2\r\nC: 3\r\n\r\n");
    three.Remove("a");
    ASSERT_EQ(three.Count(), 2);
    EXPECT_EQ(three.Item(0)->first, "C");
    // After the move above, index 1 holds "B", so clearing it leaves only "C".
    three.SetItem(1, std::nullopt);
    EXPECT_EQ(three.Count(), 1);
    // Setting by index replaces the name as well, unlike setting by name, which keeps the first
    // spelling.
    three.SetItem(0, std::pair{"New-Name"sv, "z"sv});
    EXPECT_EQ(three.IndexOf("new-name"), 0);
    three.SetItem(5, std::pair{"X"sv, "y"sv});  // outside: nothing
    EXPECT_EQ(three.Count(), 1);
    three.Remove(7);
    three.Remove("absent");
    EXPECT_EQ(three.Count(), 1);
}

TEST(RequestHttpHeader, ConstructorsAndWireForm)
{
    RequestHttpHeader none;
    EXPECT_EQ(none.Count(), 0);
    EXPECT_EQ(none.Max(), 0);
    // A default table has no room, so even the first name throws.
    EXPECT_THROW(none.SetItem("A", "b"sv), std::length_error);
    EXPECT_TRUE(none.ToArray().empty());

    // The capacity may be larger than asked for: 1 gives 8 and 20 gives 23.
    EXPECT_EQ(RequestHttpHeader(1).Max(), 8);
    EXPECT_EQ(RequestHttpHeader(20).Max(), 23);

    RequestHttpHeader t(4);
    t.SetItem("Host", "example"sv);
    t.SetItem("X-Name", "\xC3\xA9"sv);
    // Writing gives one "?" per character, so the two bytes of this letter become a single "?",
    // where parsing gave two.
    EXPECT_EQ(S(t.ToArray()), "Host: example\r\nX-Name: ?\r\n\r\n");
    RequestHttpHeader back(t.ToArray(), 0, static_cast<int>(t.ToArray().size()));
    EXPECT_FALSE(back.Bad());
    EXPECT_EQ(back.Count(), 2);
    t.SetCount(1);
    EXPECT_EQ(S(t.ToArray()), "Host: example\r\n\r\n");
    // SetCount can cut the table but not grow it: 5 is above the current 1 and is ignored.
    t.SetCount(5);
    EXPECT_EQ(t.Count(), 1);
}

TEST(RequestHttpHeader, AppendToKeepsWhatIsThereAndAddsTheWireForm)
{
    RequestHttpHeader t(4);
    t.SetItem("Host", "example"sv);
    // The literal is split because the "b" would otherwise be read as part of the hex escape.
    t.SetItem("X-Name", "a\xC3\xA9" "b"sv);
    const std::string line = "GET / HTTP/1.1\r\n";
    std::vector<uint8_t> out(line.begin(), line.end());
    t.AppendTo(out);
    EXPECT_EQ(S(out), line + "Host: example\r\nX-Name: a?b\r\n\r\n");

    RequestHttpHeader none;
    std::vector<uint8_t> kept(line.begin(), line.end());
    // An empty default table adds nothing, not even the closing empty line.
    none.AppendTo(kept);
    EXPECT_EQ(S(kept), line);
}
