/*
 * Checks how configuration text becomes keys with lists of values, and how those are looked up
 * again. ParseText is compared with a table of small inputs, the line helpers CutLine and
 * TrySplitKeyValue are tried alone, and ParseConfig is then driven by a path, by an open
 * descriptor, or by a dictionary and names. Tests that need a real file write it into a TempDir,
 * which takes the file away again when the test's scope ends.
 */
#include "common/ConfigHandler.h"

#include "common/UniqueFd.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <unistd.h>

using QelCommon::ConfigDictionary;
using QelCommon::ConfigHandler;
using QelCommon::UniqueFd;
using namespace std::literals;
namespace fs = std::filesystem;

namespace {

using Entries = std::vector<ConfigDictionary::Entry>;

Entries ToEntries(const ConfigDictionary& kv) { return Entries(kv.begin(), kv.end()); }

// Owns one fresh directory; the destructor deletes it with its contents, so an ASSERT that leaves
// the test early still cleans up.
class TempDir {
public:
    TempDir()
    {
        // mkdtemp overwrites the six X characters in place, so it needs a writable string, and
        // path_ may be set only after the call.
        std::string pattern = (fs::temp_directory_path() / "qelcfg.XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr)
            throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~TempDir() { fs::remove_all(path_); }
    const fs::path& Path() const { return path_; }
    fs::path Write(const std::string& name, std::string_view bytes) const
    {
        fs::path file = path_ / name;
        // The stream is a temporary: it is flushed and closed at the end of this statement, so the
        // bytes are on disk before the path is returned.
        std::ofstream(file, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        return file;
    }

private:
    fs::path path_;
};

}  // namespace

TEST(ConfigHandler, FileLinesGiveTheseEntries)
{
    // A # ends a line anywhere, but // is a comment only at the start, so "a // b" survives as a
    // value. A repeated key adds its value to the first entry, which keeps its place: b=1, a=2,
    // b=3 gives b with 1 and 3, then a. A lone brace after one or three spaces gathers the
    // following lines, joined by single spaces; after four spaces or a tab it is a plain value.
    // The UTF-16 row needs the sv suffix, since its text holds NUL bytes.
    struct Case { std::string_view file; Entries expected; } cases[] = {
        {"# note\n// note\n \t \nkey = value # note\n", {{"key", {"value"}}}},
        {"key = a // b", {{"key", {"a // b"}}}},
        {"url = //host/x\n=value\nkey=\nkey\n", {}},
        {"a=b=c", {{"a", {"b=c"}}}},
        {"Port=80\nport=81\n", {{"Port", {"80"}}, {"port", {"81"}}}},
        {"Port=80\r\nPort=81\r\n", {{"Port", {"80", "81"}}}},
        {"list = {\nx\n\n# note\ny }\nafter=1", {{"list", {"{ x y }"}}, {"after", {"1"}}}},
        {"list =   {\nx }", {{"list", {"{ x }"}}}},
        {"list =    {\nx=1", {{"list", {"{"}}, {"x", {"1"}}}},
        {"list =\t{\nx=1", {{"list", {"{"}}, {"x", {"1"}}}},
        {"list = {a}\nx=1", {{"list", {"{a}"}}, {"x", {"1"}}}},
        {"list = {\rx\ry", {{"list", {"{ x y"}}}},
        {"list = {\nk = v\n}", {{"list", {"{ k = v }"}}}},
        {"\xEF\xBB\xBFkey=1\rlast=2", {{"key", {"1"}}, {"last", {"2"}}}},
        {"\xFF\xFEk\0=\0\xE9\0\n\0"sv, {{"k", {"\xC3\xA9"}}}},
        {"\tkey\t=\tv 1\t", {{"key", {"v 1"}}}},
        {"b=1\na=2\nb=3\n", {{"b", {"1", "3"}}, {"a", {"2"}}}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ToEntries(ConfigHandler::ParseText(c.file)), c.expected) << c.file;
}

TEST(ConfigHandler, CutLineAndSplit)
{
    EXPECT_EQ(ConfigHandler::CutLine(""), ""sv);
    // An empty line gives an empty view, while a line of blanks or a mere comment gives no value
    // at all; callers can tell the two apart.
    EXPECT_EQ(ConfigHandler::CutLine(" \t"), std::nullopt);
    EXPECT_EQ(ConfigHandler::CutLine("  // x"), std::nullopt);
    EXPECT_EQ(ConfigHandler::CutLine(" a //b # c "), "a //b"sv);
    std::string key, value;
    // The first = splits the line, so later ones stay in the value.
    EXPECT_TRUE(ConfigHandler::TrySplitKeyValue(" k = v=w ", key, value));
    EXPECT_EQ(key, "k");
    EXPECT_EQ(value, "v=w");
    // In "k = # v" the comment is cut first, which leaves an empty value and so no pair.
    for (auto bad : {""sv, "k"sv, "=v"sv, "k="sv, " = v"sv, "k = # v"sv})
        EXPECT_FALSE(ConfigHandler::TrySplitKeyValue(bad, key, value)) << bad;
}

TEST(ConfigHandler, LookupsFoldCaseAndFollowFileOrder)
{
    // Keys differing in case stay separate entries here: Port, port, List with a and c, LIST with
    // b, and B. "Empty" has no = and is dropped.
    auto kv = ConfigHandler::ParseText("Port=80\nport=81\nList=a\nLIST=b\nList=c\nEmpty\nB=2\n");
    EXPECT_EQ(ConfigHandler::GetValue(kv, "PORT"), "80");
    // The lookup ignores case and takes the first matching entry only, joining its values with a
    // semicolon; the b under LIST is not included.
    EXPECT_EQ(ConfigHandler::GetValue(kv, "list"), "a;c");
    EXPECT_EQ(ConfigHandler::ParseConfig(kv, "missing"sv), "");
    // A is absent, so the next name is tried, and b finds B.
    EXPECT_EQ(ConfigHandler::ParseConfig(kv, {"A", "b"}), "2");
    EXPECT_EQ(ConfigHandler::ParseConfig(kv, {"port", "b"}), "80");
    EXPECT_EQ(ConfigHandler::ParseConfig(kv, {"A", "C"}), "");
    std::vector<std::string> aliases{"MaxConnPerIp", "b"};
    EXPECT_EQ(ConfigHandler::ParseConfig(kv, std::span<const std::string>(aliases)), "2");
    EXPECT_EQ(ConfigHandler::GetValue(std::optional<ConfigDictionary>(), "port"), "");
}

TEST(ConfigHandler, ReadsFilesByRelativeOrAbsolutePath)
{
    TempDir dir;
    fs::path file = dir.Write("qel.conf", "a=1\nb=2");
    EXPECT_EQ(ConfigHandler::GetValue(ConfigHandler::ParseConfig(file.string()), "b"), "2");

    fs::path old = fs::current_path();
    // The working directory belongs to the whole process, so it is put back before the folder is
    // deleted; a later current_path call could fail otherwise.
    fs::current_path(dir.Path());
    auto kv = ConfigHandler::ParseConfig("qel.conf");
    fs::current_path(old);
    EXPECT_EQ(ConfigHandler::GetValue(kv, "a"), "1");
}

TEST(ConfigHandler, PathErrorsCarryTheirMessages)
{
    // The cast lets all three list elements deduce as const char*, which a bare nullptr would
    // prevent.
    for (const char* blank : {static_cast<const char*>(nullptr), "", " \t\n"}) {
        try {
            ConfigHandler::ParseConfig(blank);
            ADD_FAILURE() << "no exception";
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), "path is null");
        }
    }
    TempDir dir;
    fs::path missing = dir.Path() / "none.conf";
    try {
        ConfigHandler::ParseConfig(missing.string());
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        // system_error derives from runtime_error and would be caught here too, so the exact text
        // is what identifies the missing-file case.
        EXPECT_EQ(std::string(e.what()), "Can't found \"" + missing.string() + "\"");
    }
    // A directory opens but cannot be read: the system error passes through.
    EXPECT_THROW(ConfigHandler::ParseConfig(dir.Path().string()), std::system_error);
}

TEST(ConfigHandler, ParsesAnOpenDescriptorFromItsStartAndLeavesItOpen)
{
    TempDir dir;
    fs::path file = dir.Write("site.conf", "x=1\ny=2\n");
    UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd);
    char skip[4];
    // Moves the offset past "x=1" and its newline. The entry x must still appear below, which
    // shows that parsing does not begin at the current offset.
    ASSERT_EQ(::read(fd.Get(), skip, sizeof skip), 4);
    auto kv = ConfigHandler::ParseConfig(fd.Get());
    ASSERT_TRUE(kv);
    EXPECT_EQ(ToEntries(*kv), (Entries{{"x", {"1"}}, {"y", {"2"}}}));
    EXPECT_EQ(::lseek(fd.Get(), 0, SEEK_CUR), 8);  // still open and usable
    // A negative descriptor yields no dictionary, whereas a bad path throws.
    EXPECT_EQ(ConfigHandler::ParseConfig(-1), std::nullopt);

    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    UniqueFd readEnd(pipeFds[0]), writeEnd(pipeFds[1]);
    // A pipe has no start to return to, so the system error is reported. The write end is still
    // open, so simply reading the empty pipe would block.
    EXPECT_THROW(ConfigHandler::ParseConfig(readEnd.Get()), std::system_error);
}
