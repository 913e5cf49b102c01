#include "common/RequestHttpHeader.h"

#include <algorithm>
#include <array>
#include <stdexcept>

#include "common/ConfigText.h"
#include "common/HttpSyntax.h"
#include "common/TextEncoding.h"

namespace QelCommon {
namespace {

// Header names compare without regard to ASCII case; no lower-cased copy is
// kept, so a name longer than a string holds inline costs one allocation,
// not two.
using ConfigText::EqualsNoCase;

std::string_view TrimWhite(std::string_view s) noexcept
{
    auto white = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
    while (!s.empty() && white(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && white(s.back()))
        s.remove_suffix(1);
    return s;
}

// NUL and the other control bytes (LF and DEL among them) have no place in
// a field value; HTAB does. A value travels on as a FastCGI parameter or a
// forwarded header, where a NUL would cut it short.
bool IsControlInValue(uint8_t c) noexcept { return (c < 0x20 && c != '\t') || c == 0x7F; }

struct LinePos {
    size_t start, colon, cr;
};

// Finds the lines of a header block; false when the block breaks the
// syntax. Stops at the empty line that ends a head.
// Every line fits: more than the table's limit breaks the syntax.
struct Lines {
    std::array<LinePos, RequestHttpHeader::kMaxLines> at;
    size_t count = 0;
};

// The bytes as text: a view when they are ASCII already, else the copy in
// `spare` with '?' for each byte above 0x7F.
std::string_view AsciiView(std::span<const uint8_t> bytes, std::string& spare)
{
    for (const uint8_t b : bytes)
        if (b >= 0x80) {
            spare = TextCodec::AsciiFromBytes(bytes);
            return spare;
        }
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

bool ScanLines(std::span<const uint8_t> block, Lines& lines)
{
    const size_t size = block.size();
    size_t pos = 0;
    while (pos < size) {
        if (block[pos] == '\r' && pos + 1 < size && block[pos + 1] == '\n')
            return true;  // the empty line
        size_t colon = pos;
        while (colon < size && block[colon] != ':') {
            if (block[colon] == '\r' || block[colon] == '\n')
                return false;  // a line without ':' or a bare CR/LF
            ++colon;
        }
        if (colon == size)
            return false;
        auto name = block.subspan(pos, colon - pos);
        if (!HttpSyntax::IsToken(std::string_view(reinterpret_cast<const char*>(name.data()), name.size())))
            return false;
        size_t cr = colon + 1;
        while (cr < size && block[cr] != '\r') {
            if (IsControlInValue(block[cr]))
                return false;  // a bare LF, or a byte that truncates or splits the value downstream
            ++cr;
        }
        if (cr + 1 >= size || block[cr + 1] != '\n')
            return false;  // a bare CR, or the block ends inside the line
        if (lines.count == RequestHttpHeader::kMaxLines)
            return false;
        lines.at[lines.count++] = {pos, colon, cr};
        pos = cr + 2;
    }
    return true;
}

}  // namespace

RequestHttpHeader::RequestHttpHeader(int max) : capacity_(std::max(max, 5) + 3)
{
    entries_.reserve(static_cast<size_t>(capacity_));
}

RequestHttpHeader::RequestHttpHeader(std::span<const uint8_t> buff, int office, int size)
{
    Reparse(buff, office, size);
}

void RequestHttpHeader::Reparse(std::span<const uint8_t> buff, int office, int size)
{
    entries_.clear();
    capacity_ = 8;
    bad_ = false;
    if (office < 0 || size < 0 || static_cast<int64_t>(office) + size > static_cast<int64_t>(buff.size())) {
        bad_ = true;
        return;
    }
    bad_ = !Parse(buff.subspan(static_cast<size_t>(office), static_cast<size_t>(size)));
    if (bad_)
        entries_.clear();
}

std::optional<RequestHttpHeader> RequestHttpHeader::TryParse(std::span<const uint8_t> buff, int office, int size)
{
    RequestHttpHeader table(buff, office, size);
    if (table.Bad())
        return std::nullopt;
    return table;
}

bool RequestHttpHeader::Parse(std::span<const uint8_t> block)
{
    Lines lines;
    if (!ScanLines(block, lines))
        return false;
    capacity_ = static_cast<int>(lines.count) + 8;
    entries_.reserve(static_cast<size_t>(capacity_));
    std::string nameSpare;
    std::string valueSpare;
    for (size_t i = 0; i < lines.count; ++i) {
        const LinePos& line = lines.at[i];
        const std::string_view name = AsciiView(block.subspan(line.start, line.colon - line.start), nameSpare);
        const std::string_view value =
            AsciiView(block.subspan(line.colon + 1, line.cr - line.colon - 1), valueSpare);
        std::string_view trimmed = TrimWhite(value);
        if (trimmed.empty())
            continue;
        if (!AddParsed(name, trimmed))
            return false;
    }
    return true;
}

bool RequestHttpHeader::AddParsed(std::string_view name, std::string_view value)
{
    int at = IndexOf(name);
    if (at < 0) {
        entries_.push_back(Entry{std::string(name), std::string(value)});
        return true;
    }
    Entry& e = entries_[static_cast<size_t>(at)];
    if (e.Value == value)
        return true;
    // Two different lengths or hosts: whichever one a peer picked, another
    // reader could pick the other.
    if (EqualsNoCase(e.Name, "content-length") || EqualsNoCase(e.Name, "host"))
        return false;
    e.Value.append(EqualsNoCase(e.Name, "cookie") ? "; " : ", ");
    e.Value.append(value);
    return true;
}

int RequestHttpHeader::IndexOf(std::string_view name) const noexcept
{
    if (name.empty())
        return -1;
    for (size_t i = 0; i < entries_.size(); ++i)
        if (EqualsNoCase(entries_[i].Name, name))
            return static_cast<int>(i);
    return -1;
}

std::optional<std::string_view> RequestHttpHeader::Item(std::string_view name) const noexcept
{
    int at = IndexOf(name);
    if (at < 0)
        return std::nullopt;
    return std::string_view(entries_[static_cast<size_t>(at)].Value);
}

void RequestHttpHeader::SetItem(std::string_view name, std::optional<std::string_view> value)
{
    if (name.empty())
        return;
    int at = IndexOf(name);
    if (at >= 0) {
        if (value)
            entries_[static_cast<size_t>(at)].Value.assign(*value);
        else
            Remove(at);
        return;
    }
    if (!value)
        return;
    if (Count() >= capacity_)
        throw std::length_error(std::string(kFullMessage));
    entries_.push_back(Entry{std::string(name), std::string(*value)});
}

std::optional<std::pair<std::string, std::string>> RequestHttpHeader::Item(int index) const
{
    if (index < 0 || index >= Count())
        return std::nullopt;
    const Entry& e = entries_[static_cast<size_t>(index)];
    return std::make_pair(e.Name, e.Value);
}

void RequestHttpHeader::SetItem(int index, std::optional<std::pair<std::string_view, std::string_view>> entry)
{
    if (index < 0 || index >= Count())
        return;
    if (!entry) {
        Remove(index);
        return;
    }
    entries_[static_cast<size_t>(index)] = Entry{std::string(entry->first), std::string(entry->second)};
}

void RequestHttpHeader::Remove(int index)
{
    if (index < 0 || index >= Count())
        return;
    auto p = static_cast<size_t>(index);
    if (p + 1 != entries_.size())
        entries_[p] = std::move(entries_.back());
    entries_.pop_back();
}

void RequestHttpHeader::Remove(std::string_view name)
{
    Remove(IndexOf(name));
}

std::vector<uint8_t> RequestHttpHeader::ToArray() const
{
    std::vector<uint8_t> out;
    AppendTo(out);
    return out;
}

size_t RequestHttpHeader::WireSize() const noexcept
{
    if (entries_.empty())
        return 0;
    size_t size = 2;
    for (const Entry& e : entries_)
        size += e.Name.size() + e.Value.size() + 4;
    return size;
}

void RequestHttpHeader::AppendTo(std::vector<uint8_t>& out) const
{
    if (entries_.empty())
        return;
    out.reserve(out.size() + WireSize());
    for (const Entry& e : entries_) {
        TextCodec::AppendAsciiFromUtf8(out, e.Name);
        out.push_back(':');
        out.push_back(' ');
        TextCodec::AppendAsciiFromUtf8(out, e.Value);
        out.push_back('\r');
        out.push_back('\n');
    }
    out.push_back('\r');
    out.push_back('\n');
}

void RequestHttpHeader::SetCount(int n)
{
    if (n < 0)
        n = 0;
    if (n < Count())
        entries_.resize(static_cast<size_t>(n));
}

}  // namespace QelCommon
