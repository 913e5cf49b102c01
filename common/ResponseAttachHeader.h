// Extra response header lines, kept in the order added both as pairs and as
// ready-to-send ASCII bytes, so a response writer appends them to a head
// without formatting them again.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace QelCommon {

class ResponseAttachHeader {
public:
    // A value that holds nothing (IsNullValue); Add on it throws.
    ResponseAttachHeader() = default;
    // An empty table with room for `capacity` pairs.
    explicit ResponseAttachHeader(size_t capacity);

    // Appends the pair and its line name + ": " + value + CR LF (ASCII, '?'
    // for other characters). Ignored when the name or value is empty, the
    // name is not a token or the value holds CR, LF or NUL. Throws
    // std::logic_error on a value that was not constructed.
    void Add(std::string_view name, std::string_view value);

    int Count() const noexcept { return static_cast<int>(_KeyValue.size()); }
    bool IsNullValue() const noexcept { return !constructed_; }
    // The value of the first pair of exactly this name; none when absent.
    std::optional<std::string_view> Item(std::string_view name) const noexcept;
    bool ContainsKey(std::string_view name) const noexcept { return Item(name).has_value(); }
    // The lines as bytes; empty when the table is.
    std::vector<uint8_t> ToArray() const { return _KeyValueBytes; }
    // The lines as text; empty when the table is.
    std::string ToString() const;

private:
    std::vector<std::pair<std::string, std::string>> _KeyValue;
    std::vector<uint8_t> _KeyValueBytes;
    bool constructed_ = false;
};

}  // namespace QelCommon
