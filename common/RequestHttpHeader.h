// The header lines of one request: a small array searched linearly, in the
// order received. Parsing is strict so that this server and anything it
// forwards to can never read the same head differently: a malformed block
// marks the table Bad and the request is refused.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace QelCommon {

class RequestHttpHeader {
public:
    static constexpr int kMaxLines = 60;
    static constexpr std::string_view kFullMessage = "QelCommon.RequestHttpdHeader.this[string]: Buffer is full.";

    struct Entry {
        std::string Name;  // as first received
        std::string Value;
    };

    // No entries and no room: every addition fails.
    RequestHttpHeader() = default;
    // Empty, with room for max(max, 5) + 3 entries.
    explicit RequestHttpHeader(int max);
    // Parses buff[office, office + size): "name: value" lines ended by CR LF,
    // up to an empty line or the end of the range. Bad() tells whether the
    // block broke the syntax; a Bad table holds no entries. The block is
    // Bad when a name is not a token (blanks before ':' included), a line
    // has no ':', a CR or LF stands alone, a value holds a control byte
    // other than HTAB (NUL and DEL included), the last line has no CR LF, more
    // than 60 lines come, or Content-Length or Host repeats with another
    // value. An equal repeat changes nothing; other repeats are joined with
    // ", " (Cookie with "; "). Lines with an empty value are dropped.
    RequestHttpHeader(std::span<const uint8_t> buff, int office, int size);
    // The same as a factory: none when the block is Bad.
    // Parses anew into this table as the constructor would, reusing the
    // table's memory.
    void Reparse(std::span<const uint8_t> buff, int office, int size);
    static std::optional<RequestHttpHeader> TryParse(std::span<const uint8_t> buff, int office, int size);

    bool Bad() const noexcept { return bad_; }

    int IndexOf(std::string_view name) const noexcept;
    // The value; none when absent or the name is empty. The view stays valid
    // until the table changes.
    std::optional<std::string_view> Item(std::string_view name) const noexcept;
    // Replaces, adds or (value none) removes. Adding to a full table throws
    // std::length_error with kFullMessage.
    void SetItem(std::string_view name, std::optional<std::string_view> value);
    // {name as received, value}; none when index is outside 0..Count-1.
    std::optional<std::pair<std::string, std::string>> Item(int index) const;
    // Entry none removes the position; else it gets {name, value}. An index
    // outside 0..Count-1 does nothing.
    void SetItem(int index, std::optional<std::pair<std::string_view, std::string_view>> entry);
    void Remove(int index);
    void Remove(std::string_view name);

    // "name: value" CR LF per entry, then CR LF; empty when Count is 0.
    std::vector<uint8_t> ToArray() const;
    // The same block appended to out, which grows once: an ASCII form is
    // never longer than the text it comes from. Nothing when empty.
    void AppendTo(std::vector<uint8_t>& out) const;
    // At least the bytes AppendTo adds: room to reserve for it.
    size_t WireSize() const noexcept;

    int Count() const noexcept { return static_cast<int>(entries_.size()); }
    // Keeps the first n entries (n is clamped to 0..Count).
    void SetCount(int n);
    int Max() const noexcept { return capacity_; }
    const Entry& At(int index) const { return entries_.at(static_cast<size_t>(index)); }

private:
    bool Parse(std::span<const uint8_t> block);
    bool AddParsed(std::string_view name, std::string_view value);

    std::vector<Entry> entries_;
    int capacity_ = 0;
    bool bad_ = false;
};

}  // namespace QelCommon
