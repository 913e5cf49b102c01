// Reader of the key=value files that qel.conf and the site files are
// written in: '#' and "//" comment lines, '#' trailing comments, values in
// braces that span lines, repeated keys collecting their values, and
// lookups that ignore ASCII case. The meaning of the keys belongs to the
// programs that read them.
#pragma once

#include "common/ConfigDictionary.h"

#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace QelCommon {

class ConfigHandler {
public:
    // A plain record for callers that build item trees; the parser does not
    // produce it.
    class ConfigItem {
    public:
        const std::string& GetName() const { return Name; }
        void SetName(std::string name) { Name = std::move(name); }
        const std::vector<std::string>& GetValue() const { return Value; }
        void SetValue(std::vector<std::string> value) { Value = std::move(value); }
        const std::vector<ConfigItem>& GetSubItems() const { return SubItems; }
        void SetSubItems(std::vector<ConfigItem> subItems) { SubItems = std::move(subItems); }

    private:
        std::string Name;
        std::vector<std::string> Value;
        std::vector<ConfigItem> SubItems;
    };

    // Reads the file at path (a relative path is taken from the current
    // directory). Throws std::invalid_argument("path is null") for a null,
    // empty or blank path, std::runtime_error("Can't found \"<abs path>\"")
    // when the file does not exist, and std::system_error when it cannot be
    // opened or read.
    static ConfigDictionary ParseConfig(const char* path);
    static ConfigDictionary ParseConfig(std::string_view path);
    // Parses an open file from its start (the descriptor is first sought to
    // offset 0); the caller keeps the descriptor. A negative descriptor gives
    // nothing. Read errors throw std::system_error.
    static std::optional<ConfigDictionary> ParseConfig(int fd);
    // Parses text that is already in memory (byte-order mark honoured).
    static ConfigDictionary ParseText(std::string_view bytes);

    // One key=value line as ParseText takes it, with the number (from 1) of
    // the line it starts on, so that a reader can say where a mistake is.
    struct Entry {
        std::string Key;
        std::string Value;
        std::size_t Line = 0;
    };
    static std::vector<Entry> ParseEntries(std::string_view bytes);
    // The entries of the file at path, with ParseConfig(path)'s errors.
    static std::vector<Entry> ReadEntries(std::string_view path);

    // The value of the first key (in file order) equal to key ignoring ASCII
    // case; several values are joined with ';'. "" when nothing matches.
    static std::string GetValue(const ConfigDictionary& kv, std::string_view key);
    static std::string GetValue(const std::optional<ConfigDictionary>& kv, std::string_view key);
    static std::string ParseConfig(const ConfigDictionary& kv, std::string_view key);
    static std::string ParseConfig(const std::optional<ConfigDictionary>& kv, std::string_view key);
    // Alias lookup: the first key whose value is non-empty answers.
    static std::string ParseConfig(const ConfigDictionary& kv, std::initializer_list<std::string_view> keys);
    static std::string ParseConfig(const ConfigDictionary& kv, std::span<const std::string> keys);

    // Trims spaces and tabs and drops comments. Nothing for a blank or
    // comment line; an empty text comes back as it is.
    static std::optional<std::string_view> CutLine(std::string_view text);
    static bool TrySplitKeyValue(std::string_view line, std::string& key, std::string& value);
    static void AddKeyValue(ConfigDictionary& kv, std::string_view key, std::string_view value);

private:
    static std::string ReadWhole(std::string_view path);
};

}  // namespace QelCommon
