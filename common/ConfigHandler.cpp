/*
 * Turns key=value text into a dictionary and answers lookups in it. A path or descriptor is read
 * whole into memory, then the bytes are decoded and split into lines, and ParseEntries cuts
 * comments, joins brace blocks and splits keys from values. ParseText feeds those entries to the
 * dictionary, while ReadEntries hands them out with their line numbers. The functions share no
 * state, so one parse does not affect another.
 */
#include "common/ConfigHandler.h"

#include "common/TextFile.h"
#include "common/UniqueFd.h"

#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <unistd.h>

namespace QelCommon {

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view TrimBlanks(std::string_view s)
{
    while (!s.empty() && IsBlank(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && IsBlank(s.back()))
        s.remove_suffix(1);
    return s;
}

char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualsIgnoreCase(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (AsciiLower(a[i]) != AsciiLower(b[i]))
            return false;
    return true;
}

// The search resumes after the inserted text, so a replacement is not scanned again. from must not
// be empty: an empty pattern matches at any position and the loop would not end.
void ReplaceAll(std::string& text, std::string_view from, std::string_view to)
{
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

// A '{' right after the first '=' opens a value that runs on over the
// following lines until one of them closes it.
bool OpensBraceBlock(std::string_view text)
{
    // In "ssl={a=1;" the '=' is at 3 and the '{' at 4, so the block is open. "ssl={a=1}" already
    // ends in '}' and needs no further lines.
    size_t brace = text.find('{');
    size_t equals = text.find('=');
    return brace != std::string_view::npos && equals != std::string_view::npos && brace == equals + 1 &&
           text.back() != '}';
}

std::string ReadFromStart(int fd)
{
    // A pipe or socket cannot be sought and ends here with an exception. After a full read the
    // descriptor stands at the end of the file, which matters to a caller that goes on using it.
    if (::lseek(fd, 0, SEEK_SET) < 0)
        throw std::system_error(errno, std::generic_category(), "lseek");
    std::string bytes;
    char buf[8192];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            throw std::system_error(errno, std::generic_category(), "read");
        if (n == 0)
            return bytes;
        bytes.append(buf, static_cast<size_t>(n));
    }
}

bool IsBlankPath(std::string_view path)
{
    // The range from '\t' to '\r' takes in tab, line feed, vertical tab, form feed and carriage
    // return. An empty path counts as blank too.
    for (char c : path)
        if (c != ' ' && (c < '\t' || c > '\r'))
            return false;
    return true;
}

}  // namespace

std::optional<std::string_view> ConfigHandler::CutLine(std::string_view text)
{
    // Empty text gives an empty view, while text made of blanks gives nothing, so callers test for
    // both.
    if (text.empty())
        return text;
    text = TrimBlanks(text);
    if (text.empty() || text.front() == '#' || text.starts_with("//"))
        return std::nullopt;
    // A '#' ends the text wherever it stands, quoted or not: "color=#fff" becomes "color=", which
    // TrySplitKeyValue then rejects for want of a value. "//" is a comment only at the start, so
    // "a//b" stays whole.
    size_t hash = text.find('#');
    if (hash != std::string_view::npos)
        text = TrimBlanks(text.substr(0, hash));
    return text;
}

bool ConfigHandler::TrySplitKeyValue(std::string_view line, std::string& key, std::string& value)
{
    // The first '=' splits the line, so "a=b=c" gives key "a" and value "b=c". key and value are
    // written only on success and otherwise keep their old contents.
    size_t equals = line.find('=');
    if (equals == std::string_view::npos || equals == 0 || equals + 1 == line.size())
        return false;
    auto k = CutLine(line.substr(0, equals));
    auto v = CutLine(line.substr(equals + 1));
    if (!k || k->empty() || !v || v->empty())
        return false;
    key.assign(*k);
    value.assign(*v);
    return true;
}

void ConfigHandler::AddKeyValue(ConfigDictionary& kv, std::string_view key, std::string_view value)
{
    if (key.empty() || value.empty())
        return;
    kv.Add(key, value);
}

ConfigDictionary ConfigHandler::ParseText(std::string_view bytes)
{
    ConfigDictionary kv;
    for (const Entry& entry : ParseEntries(bytes))
        AddKeyValue(kv, entry.Key, entry.Value);
    return kv;
}

std::vector<ConfigHandler::Entry> ConfigHandler::ParseEntries(std::string_view bytes)
{
    std::vector<Entry> entries;
    std::vector<std::string> lines = TextFile::SplitLines(TextFile::Decode(bytes));
    std::string key, value;
    for (size_t i = 0; i < lines.size(); ++i) {
        auto cut = CutLine(lines[i]);
        if (!cut || cut->empty())
            continue;
        const std::size_t first = i + 1;
        std::string text(*cut);
        // Only these three spacings join '=' and '{'; wider gaps stay apart.
        ReplaceAll(text, "=   {", "={");
        ReplaceAll(text, "=  {", "={");
        ReplaceAll(text, "= {", "={");
        if (OpensBraceBlock(text)) {
            // Shares i with the outer loop, so lines taken into the block are not parsed again as
            // entries of their own. "ssl = {", "certificate = a;" and "}" become "ssl={
            // certificate = a; }". If the text ends before a '}', what was gathered still goes to
            // TrySplitKeyValue.
            while (++i < lines.size()) {
                auto next = CutLine(lines[i]);
                if (!next || next->empty())
                    continue;
                text += ' ';
                text += *next;
                if (text.back() == '}')
                    break;
            }
        }
        if (TrySplitKeyValue(text, key, value))
            entries.push_back({key, value, first});
    }
    return entries;
}

std::optional<ConfigDictionary> ConfigHandler::ParseConfig(int fd)
{
    if (fd < 0)
        return std::nullopt;
    return ParseText(ReadFromStart(fd));
}

ConfigDictionary ConfigHandler::ParseConfig(const char* path)
{
    // Tested before the conversion, because building a string_view from a null pointer is
    // undefined.
    if (path == nullptr)
        throw std::invalid_argument("path is null");
    return ParseConfig(std::string_view(path));
}

ConfigDictionary ConfigHandler::ParseConfig(std::string_view path) { return ParseText(ReadWhole(path)); }

std::vector<ConfigHandler::Entry> ConfigHandler::ReadEntries(std::string_view path)
{
    return ParseEntries(ReadWhole(path));
}

std::string ConfigHandler::ReadWhole(std::string_view path)
{
    if (IsBlankPath(path))
        throw std::invalid_argument("path is null");
    std::string absolute = std::filesystem::absolute(std::filesystem::path(path)).string();
    UniqueFd fd(::open(absolute.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
        if (errno == ENOENT)
            throw std::runtime_error("Can't found \"" + absolute + "\"");
        throw std::system_error(errno, std::generic_category(), absolute);
    }
    return ReadFromStart(fd.Get());
}

std::string ConfigHandler::GetValue(const ConfigDictionary& kv, std::string_view key)
{
    for (const auto& [name, values] : kv) {
        // Passing over entries without values keeps values.front() valid below. A later entry that
        // also matches is not merged in.
        if (values.empty() || !EqualsIgnoreCase(name, key))
            continue;
        std::string joined = values.front();
        for (size_t i = 1; i < values.size(); ++i) {
            joined += ';';
            joined += values[i];
        }
        return joined;
    }
    return {};
}

std::string ConfigHandler::GetValue(const std::optional<ConfigDictionary>& kv, std::string_view key)
{
    return kv ? GetValue(*kv, key) : std::string();
}

std::string ConfigHandler::ParseConfig(const ConfigDictionary& kv, std::string_view key)
{
    return GetValue(kv, key);
}

std::string ConfigHandler::ParseConfig(const std::optional<ConfigDictionary>& kv, std::string_view key)
{
    return GetValue(kv, key);
}

std::string ConfigHandler::ParseConfig(const ConfigDictionary& kv, std::initializer_list<std::string_view> keys)
{
    // The order of the list is the precedence: if both "a" and "b" have values, {"a", "b"} answers
    // with "a" even when "b" comes earlier in the file.
    for (std::string_view key : keys) {
        std::string value = GetValue(kv, key);
        if (!value.empty())
            return value;
    }
    return {};
}

std::string ConfigHandler::ParseConfig(const ConfigDictionary& kv, std::span<const std::string> keys)
{
    for (const std::string& key : keys) {
        std::string value = GetValue(kv, key);
        if (!value.empty())
            return value;
    }
    return {};
}

}  // namespace QelCommon
