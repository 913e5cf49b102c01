/*
 * Add is the sole writer: it filters a field, then extends the pair list and the byte buffer
 * together, so both hold the same fields in the same order. Item and ToString read the pairs and
 * ToArray the bytes; a non-ASCII character is therefore '?' in ToArray but unchanged in ToString.
 */
#include "common/ResponseAttachHeader.h"

#include <stdexcept>

#include "common/HttpSyntax.h"
#include "common/TextEncoding.h"

namespace QelCommon {

ResponseAttachHeader::ResponseAttachHeader(size_t capacity) : constructed_(true)
{
    _KeyValue.reserve(capacity);
}

void ResponseAttachHeader::Add(std::string_view name, std::string_view value)
{
    if (!constructed_)
        throw std::logic_error("ResponseAttachHeader::Add on a value that was not constructed");
    if (name.empty() || value.empty() || !HttpSyntax::IsSafeField(name, value))
        return;
    _KeyValue.emplace_back(name, value);
    TextCodec::AppendAsciiFromUtf8(_KeyValueBytes, name);
    _KeyValueBytes.push_back(':');
    _KeyValueBytes.push_back(' ');
    TextCodec::AppendAsciiFromUtf8(_KeyValueBytes, value);
    _KeyValueBytes.push_back('\r');
    _KeyValueBytes.push_back('\n');
}

std::optional<std::string_view> ResponseAttachHeader::Item(std::string_view name) const noexcept
{
    // The match is case-sensitive. The returned view points into the table, so a later Add, which
    // may move the pairs, can leave it dangling.
    for (const auto& [key, value] : _KeyValue)
        if (key == name)
            return std::string_view(value);
    return std::nullopt;
}

std::string ResponseAttachHeader::ToString() const
{
    std::string out;
    for (const auto& [key, value] : _KeyValue) {
        out.append(key).append(": ").append(value).append("\r\n");
    }
    return out;
}

}  // namespace QelCommon
