/*
 * Byte-level parsing for HTTP heads, IPv4 texts and text encodings. GetHttpHandleSize finds where
 * a head ends; SplitHttpHandle then walks it with GetLine into names and values,
 * SplitHttpHandleLine records positions only, and JoinHttpHandle writes a head back. Functions
 * that return a ByteSpan point into the caller's buffer, which must outlive the result. IPv4
 * numbers come in two forms: IpAddressToNetAddress puts the first octet in the lowest byte, while
 * TryParseIps yields the HostOrder form, on which its prefix masks work. Most searches report "not
 * found" as -1, 0 or an empty result instead of throwing.
 */
#include "common/QelFuncsBytes.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "common/HttpSyntax.h"

namespace QelCommon::QelFuncs {
namespace {

// Changes A to Z only; bytes above 127 pass unchanged, so case-blind comparison is limited to
// ASCII.
constexpr uint8_t LowerAscii(uint8_t c) noexcept { return (c >= 'A' && c <= 'Z') ? static_cast<uint8_t>(c + 32) : c; }
constexpr bool IsBlank(uint8_t c) noexcept { return c == ' ' || c == '\t'; }
constexpr bool IsWhite(char c) noexcept { return c == ' ' || (c >= '\t' && c <= '\r'); }

std::string_view Trim(std::string_view s) noexcept
{
    while (!s.empty() && IsWhite(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && IsWhite(s.back()))
        s.remove_suffix(1);
    return s;
}

ByteSpan AsBytes(std::string_view s) noexcept { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// Whether [offset, offset + size) lies in a buffer of `total` bytes.
bool RangeFits(size_t total, int offset, int size) noexcept
{
    // The sum is formed in 64 bits, because offset + size can exceed the int range.
    return offset >= 0 && size >= 0 && static_cast<int64_t>(offset) + size <= static_cast<int64_t>(total);
}

// The decimal text of each value 0 to 255, computed at compile time so that writing an address
// needs no division. Texts are not meant to be read up to a zero byte; length tells where each
// ends.
struct OctetTable {
    std::array<std::array<char, 4>, 256> text{};
    std::array<uint8_t, 256> length{};
    constexpr OctetTable()
    {
        for (int v = 0; v < 256; ++v) {
            char digits[3];
            int n = 0;
            int x = v;
            // Digits come out last first, so 205 is collected as 5, 0, 2 and turned round below.
            // The do-while gives 0 its one digit.
            do {
                digits[n++] = static_cast<char>('0' + x % 10);
                x /= 10;
            } while (x > 0);
            for (int i = 0; i < n; ++i)
                text[v][i] = digits[n - 1 - i];
            length[v] = static_cast<uint8_t>(n);
        }
    }
};
constexpr OctetTable kOctets;

// A decimal integer with optional surrounding white space and leading sign.
bool ParseLooseInt(std::string_view s, int64_t& value) noexcept
{
    // value may have been written even when the result is false, as with "2147483648", so callers
    // must test the result first.
    s = Trim(s);
    bool negative = false;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    if (s.empty())
        return false;
    int64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9')
            return false;
        v = v * 10 + (c - '0');
        // Stops as soon as the number passes 2147483648, which keeps v far from overflow on long
        // digit strings. That one value is let through here for the negative case and judged with
        // its sign at the end.
        if (v > std::numeric_limits<int32_t>::max() + int64_t{1})
            return false;
    }
    value = negative ? -v : v;
    return value >= std::numeric_limits<int32_t>::min() && value <= std::numeric_limits<int32_t>::max();
}

// One to three decimal digits of value 0 to 255.
bool IsOctetText(std::string_view s) noexcept
{
    // Three digits at most also bounds v to 999. Leading zeros are accepted, so "007" is 7.
    if (s.empty() || s.size() > 3)
        return false;
    int v = 0;
    for (char c : s) {
        if (c < '0' || c > '9')
            return false;
        v = v * 10 + (c - '0');
    }
    return v <= 255;
}

// Four octet texts joined with '.', as address ranges require.
bool IsStrictDottedQuad(std::string_view s) noexcept
{
    int parts = 0;
    while (true) {
        size_t dot = s.find('.');
        // With no dot left, find gives npos and substr takes the whole rest, so the last part is
        // checked as well. An empty part fails, which rules out "1..2.3".
        if (!IsOctetText(s.substr(0, dot)))
            return false;
        ++parts;
        if (dot == std::string_view::npos)
            break;
        s.remove_prefix(dot + 1);
    }
    return parts == 4;
}

// The parts are views into s. An empty s gives one empty part, and a trailing separator gives an
// empty last one, so the part count is always one more than the separators.
std::vector<std::string_view> SplitKeepEmpty(std::string_view s, char sep)
{
    std::vector<std::string_view> parts;
    while (true) {
        size_t at = s.find(sep);
        parts.push_back(s.substr(0, at));
        if (at == std::string_view::npos)
            return parts;
        s.remove_prefix(at + 1);
    }
}

uint32_t HostOrder(std::string_view dotted) noexcept { return UIntReverse(IpAddressToNetAddress(dotted)); }

// Decodes one UTF-8 character; 0 bytes used when malformed.
char32_t NextCodePoint(std::string_view s, size_t& used) noexcept
{
    // The caller must pass at least one byte, as the lead byte is read at once.
    auto b = [&](size_t i) { return static_cast<uint8_t>(s[i]); };
    uint8_t lead = b(0);
    // The lead byte gives the length; a continuation byte, 0x80 to 0xBF, cannot start a character
    // and gives 0.
    size_t n = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 0;
    used = 0;
    if (n == 0 || n > s.size())
        return 0;
    // Keeps the payload bits of the lead, five for a two-byte character. D9 A0 gives 0x19, shifted
    // by six to 0x640, and with 0x20 added U+0660.
    char32_t cp = n == 1 ? lead : lead & (0xFF >> (n + 1));
    for (size_t i = 1; i < n; ++i) {
        if ((b(i) & 0xC0) != 0x80)
            return 0;
        cp = (cp << 6) | (b(i) & 0x3F);
    }
    used = n;
    return cp;
}

// The digit zero of each run of ten decimal digits (Unicode category Nd).
constexpr char32_t kDigitZeros[] = {
    0x0030, 0x0660, 0x06F0, 0x07C0, 0x0966, 0x09E6, 0x0A66, 0x0AE6, 0x0B66, 0x0BE6, 0x0C66, 0x0CE6,
    0x0D66, 0x0DE6, 0x0E50, 0x0ED0, 0x0F20, 0x1040, 0x1090, 0x17E0, 0x1810, 0x1946, 0x19D0, 0x1A80,
    0x1A90, 0x1B50, 0x1BB0, 0x1C40, 0x1C50, 0xA620, 0xA8D0, 0xA900, 0xA9D0, 0xA9F0, 0xAA50, 0xABF0,
    0xFF10, 0x104A0, 0x11066, 0x110F0, 0x11136, 0x111D0, 0x112F0, 0x11450, 0x114D0, 0x11650,
    0x116C0, 0x11730, 0x118E0, 0x1D7CE, 0x1D7D8, 0x1D7E2, 0x1D7EC, 0x1D7F6, 0x1E950,
};

// Each table entry stands for ten consecutive digits, so a code point matches when it lies within
// ten of a zero.
bool IsDecimalDigit(char32_t cp) noexcept
{
    for (char32_t zero : kDigitZeros)
        if (cp >= zero && cp < zero + 10)
            return true;
    return false;
}

}  // namespace

// ---- bytes and small values ----

int64_t GetAsciiStringAsLong(std::string_view str)
{
    // Packs the first eight characters with the first one in the lowest byte; anything beyond them
    // is ignored.
    if (str.size() < 8)
        throw std::invalid_argument("GetAsciiStringAsLong needs 8 characters");
    uint64_t v = 0;
    // Going from the last character to the first leaves the first in the low byte. Clearing the
    // top bit of each character also keeps the result from being negative.
    for (int i = 7; i >= 0; --i)
        v = (v << 8) | static_cast<uint8_t>(str[i] & 0x7F);
    return static_cast<int64_t>(v);
}

int32_t GetAsciiStringAsInt(std::string_view str)
{
    if (str.size() < 4)
        throw std::invalid_argument("GetAsciiStringAsInt needs 4 characters");
    // For "GET " the result is 0x20544547: 'G' (0x47) lowest, the space (0x20) highest.
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i)
        v = (v << 8) | static_cast<uint8_t>(str[i] & 0x7F);
    return static_cast<int32_t>(v);
}

bool BytesComparison(ByteSpan a, ByteSpan b) noexcept
{
    // memcmp is skipped for empty spans, whose data pointer may be null.
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size()) == 0);
}

// Searches only starts from which the whole of m fits inside the window of findLength bytes. The
// index returned counts from the beginning of s, not from StartIndex. A negative start or an empty
// m gives -1.
int BytesIndexOf(ByteSpan s, ByteSpan m, int StartIndex, int findLength, bool IsIgnoreCase) noexcept
{
    if (s.empty() || m.empty() || StartIndex < 0)
        return -1;
    const int64_t total = static_cast<int64_t>(s.size());
    const int64_t mLen = static_cast<int64_t>(m.size());
    if (mLen + StartIndex > total)
        return -1;
    int64_t window = findLength;
    // A window reaching past the end is cut to the bytes that exist, so callers may pass a
    // generous length.
    if (window > total - StartIndex)
        window = total - StartIndex;
    if (window < mLen)
        return -1;
    // The last start that still fits: StartIndex 2, a window of 5 and three bytes to find give 4.
    const int64_t last = StartIndex + window - mLen;
    for (int64_t p = StartIndex; p <= last; ++p) {
        size_t k = 0;
        if (IsIgnoreCase) {
            while (k < m.size() && LowerAscii(s[p + k]) == LowerAscii(m[k]))
                ++k;
        } else {
            while (k < m.size() && s[p + k] == m[k])
                ++k;
        }
        if (k == m.size())
            return static_cast<int>(p);
    }
    return -1;
}

int BytesIndexOf(ByteSpan s, std::string_view text, int StartIndex, int findLength, bool IsIgnoreCase) noexcept
{
    if (s.empty() || text.empty())
        return -1;
    return BytesIndexOf(s, AsBytes(text), StartIndex, findLength, IsIgnoreCase);
}

// Finds the first byte that equals any one of chars. Unlike BytesIndexOf, a negative start is
// taken as 0.
int BytesIndexOfOrChar(ByteSpan s, std::string_view chars, int startIndex, int findLength, bool IsIgnoreCase) noexcept
{
    if (s.empty() || chars.empty() || startIndex > static_cast<int64_t>(s.size()))
        return -1;
    if (startIndex < 0)
        startIndex = 0;
    int64_t window = findLength;
    if (window > static_cast<int64_t>(s.size()) - startIndex)
        window = static_cast<int64_t>(s.size()) - startIndex;
    if (window <= 0)
        return -1;
    // One table lookup per byte, so the cost of the scan does not grow with the number of
    // characters wanted. With IsIgnoreCase both the table and the bytes tested are lowered.
    std::array<bool, 256> wanted{};
    for (char c : chars) {
        auto b = static_cast<uint8_t>(c);
        wanted[IsIgnoreCase ? LowerAscii(b) : b] = true;
    }
    for (int64_t p = startIndex; p < startIndex + window; ++p) {
        uint8_t b = IsIgnoreCase ? LowerAscii(s[p]) : s[p];
        if (wanted[b])
            return static_cast<int>(p);
    }
    return -1;
}

std::vector<uint8_t> JoinBytes(ByteSpan sBytes1, ByteSpan sBytes2)
{
    std::vector<uint8_t> out;
    out.reserve(sBytes1.size() + sBytes2.size());
    out.insert(out.end(), sBytes1.begin(), sBytes1.end());
    out.insert(out.end(), sBytes2.begin(), sBytes2.end());
    return out;
}

// Accepts digits of every script in kDigitZeros, not just 0 to 9, so a true result does not mean
// the text can go to an ASCII number parser. Signs, blanks, points and malformed UTF-8 give false.
bool IsNumeric(std::string_view str) noexcept
{
    if (str.empty())
        return false;
    while (!str.empty()) {
        size_t used;
        char32_t cp = NextCodePoint(str, used);
        if (used == 0 || !IsDecimalDigit(cp))
            return false;
        str.remove_prefix(used);
    }
    return true;
}

// ---- head text ----

ByteSpan GetLine(ByteSpan inputBytes, int& nextIndex) noexcept
{
    // Zero means that nothing follows the line. For "A: 1\r\nB: 2" the line is "A: 1" and
    // nextIndex becomes 6.
    nextIndex = 0;
    const size_t size = inputBytes.size();
    if (size == 0)
        return {};
    const uint8_t* base = inputBytes.data();
    size_t from = 0;
    while (from + 1 < size) {
        // The search leaves out the last byte, so the byte after a found CR can be read.
        auto* cr = static_cast<const uint8_t*>(std::memchr(base + from, '\r', size - 1 - from));
        if (!cr)
            break;
        size_t p = static_cast<size_t>(cr - base);
        if (base[p + 1] == '\n') {
            if (p == 0) {
                // A blank line returns an empty span as an empty input does; a nextIndex of 2
                // shows that more text follows it.
                nextIndex = size > 2 ? 2 : 0;
                return {};
            }
            nextIndex = p + 2 < size ? static_cast<int>(p + 2) : 0;
            return inputBytes.first(p);
        }
        // A CR without LF belongs to the line, and the search goes on behind it.
        from = p + 1;
    }
    // Without a CRLF the whole input is the line and nextIndex stays 0.
    return inputBytes;
}

ByteSpan GetLine(ByteSpan inputBytes, int offset, int length, int& nextIndex) noexcept
{
    nextIndex = 0;
    if (length < 1 || !RangeFits(inputBytes.size(), offset, length))
        return {};
    // nextIndex is relative to offset, since the inner call sees only the subspan.
    return GetLine(inputBytes.subspan(offset, length), nextIndex);
}

// Looks for name at a line start with ':' directly after it; case matters here, unlike in
// GetHandleValue. start is an index into the whole of inBytes.
bool FindKeyValueLine(ByteSpan inBytes, std::string_view name, int offset, int size, int& start, int& lineSize) noexcept
{
    start = 0;
    lineSize = 0;
    const int L = static_cast<int>(name.size());
    // Subtracting in 64 bits keeps extreme sizes from overflowing. At least five bytes beyond the
    // name are required.
    if (static_cast<int64_t>(size) - L < 5 || !RangeFits(inBytes.size(), offset, size))
        return false;
    const int end = offset + size;
    int found = -1;
    for (int i = offset; i < end - L; ++i) {
        if ((i < 2 || inBytes[i - 1] == '\n') && inBytes[i + L] == ':' &&
            std::memcmp(inBytes.data() + i, name.data(), name.size()) == 0) {
            found = i;
            break;
        }
    }
    if (found < 0)
        return false;
    start = found;
    auto* lf = static_cast<const uint8_t*>(std::memchr(inBytes.data() + found, '\n', end - found));
    // start has been set by now although the result is false, so it means something only together
    // with true.
    if (!lf)
        return false;
    // The size includes the LF: "Host: a\r\n" at offset 0 gives 9.
    lineSize = static_cast<int>(lf - inBytes.data()) - found + 1;
    return lineSize >= L + 1;
}

// Returns the value of the first line whose name matches without regard to ASCII case, as a view
// without surrounding line ends. Names are compared only at line starts, so the same text inside
// another value is not taken.
ByteSpan GetHandleValue(ByteSpan inBytes, std::string_view name, int size) noexcept
{
    const int64_t L = static_cast<int64_t>(name.size());
    if (L == 0 || size < 0 || static_cast<size_t>(size) > inBytes.size())
        return {};
    // Keeps every compared name inside the first size bytes, with room for the colon and a value.
    // When size is too small the limit is negative or zero and the loop does not run.
    const int64_t limit = size - L - 2;
    int64_t pos = 0;
    while (pos < limit) {
        int64_t k = 0;
        while (k < L && LowerAscii(inBytes[pos + k]) == LowerAscii(static_cast<uint8_t>(name[k])))
            ++k;
        if (k == L) {
            int64_t j = pos + L;
            // Blanks between name and colon are tolerated, so "Host : a" matches.
            while (j < size && IsBlank(inBytes[j]))
                ++j;
            if (j < size && inBytes[j] == ':') {
                int64_t v = j + 1;
                int64_t e = v;
                while (e < size && inBytes[e] != '\r' && inBytes[e] != '\n')
                    ++e;
                // With nothing at all after the colon the search continues with later lines. A
                // value of blanks alone ends it with an empty result.
                if (e > v) {
                    while (v < e && IsBlank(inBytes[v]))
                        ++v;
                    return v < e ? inBytes.subspan(v, e - v) : ByteSpan{};
                }
            }
        }
        // Moves to the byte after the next LF; without one there is no further line.
        auto* lf = static_cast<const uint8_t*>(std::memchr(inBytes.data() + pos, '\n', size - pos));
        if (!lf)
            break;
        pos = lf - inBytes.data() + 1;
    }
    return {};
}

std::string GetHttpHeaderValue(ByteSpan data, std::string_view headerName, int findLen)
{
    // Asks for room for the name and three more bytes. A findLen larger than data is refused by
    // GetHandleValue and also gives an empty string.
    if (headerName.empty() || findLen < static_cast<int64_t>(headerName.size()) + 3)
        return {};
    return TextCodec::AsciiFromBytes(GetHandleValue(data, headerName, findLen));
}

std::string GetHttpHeaderValue(ByteSpan head, std::string_view headerName, int startPos, int findLength)
{
    return GetHttpHeaderValue(head, headerName, startPos, findLength, TextEncoding::Utf8);
}

std::string GetHttpHeaderValue(ByteSpan head, std::string_view headerName, int startIndex, int findLength,
                               TextEncoding encoding)
{
    // The range has to be checked before subspan, which is undefined outside the buffer.
    if (headerName.empty() || findLength < static_cast<int64_t>(headerName.size()) + 3 ||
        !RangeFits(head.size(), startIndex, findLength))
        return {};
    ByteSpan value = GetHandleValue(head.subspan(startIndex, findLength), headerName, findLength);
    return value.empty() ? std::string() : TextCodec::Decode(value, encoding);
}

std::optional<HttpNameValues> SplitHttpHandle(ByteSpan head, int size)
{
    if (head.size() < 2)
        return std::nullopt;
    // A size that is not usable means the whole span, not an error.
    if (size < 1 || static_cast<size_t>(size) > head.size())
        size = static_cast<int>(head.size());
    return SplitHttpHandle(head.first(size), TextEncoding::Ascii);
}

std::optional<HttpNameValues> SplitHttpHandle(ByteSpan head, TextEncoding encoding)
{
    if (head.empty())
        return std::nullopt;
    HttpNameValues nvc(50);
    size_t pos = 0;
    // At most 60 lines are read, blank ones and the start line included; the rest of a longer head
    // is dropped.
    for (int n = 0; n < 60; ++n) {
        int next = 0;
        ByteSpan line = GetLine(head.subspan(pos), next);
        if (!line.empty()) {
            std::string text = TextCodec::Decode(line, encoding);
            size_t colon = text.find(':');
            // A line without a colon, such as "GET / HTTP/1.1", adds nothing, and neither does one
            // that starts with a colon.
            if (colon != std::string::npos && colon >= 1) {
                std::string_view view(text);
                std::string_view name = Trim(view.substr(0, colon));
                if (!name.empty())
                    nvc.Add(name, Trim(view.substr(colon + 1)));
            }
        }
        if (next == 0)
            break;
        // next counts from pos, because GetLine was given the rest of the head and not the whole.
        pos += static_cast<size_t>(next);
        if (pos >= head.size())
            break;
    }
    return nvc;
}

// Records line start, colon and CR as indexes into the whole handler buffer, without copying text.
// "Host: a\r\n" at offset 0 gives 0, 4 and 7.
std::vector<HeadLinePos> SplitHttpHandleLine(ByteSpan handler, int offset, int size)
{
    std::vector<HeadLinePos> lines;
    if (size < 7 || !RangeFits(handler.size(), offset, size))
        return lines;
    int start = offset;
    int colon = -1;
    // Stops one byte before the end of the range, so handler[i + 1] stays inside it.
    const int last = offset + size - 2;
    for (int i = offset; i <= last; ++i) {
        uint8_t c = handler[i];
        // Until a colon is seen, CR and LF get no special treatment, so the blank line closing the
        // range adds no entry. After the first colon, further ones belong to the value.
        if (colon < 0) {
            if (c == ':')
                colon = i;
            continue;
        }
        if (c == '\r') {
            // A CR without LF, or a bare LF below, ends the scan inside a value. The entries
            // gathered so far are still returned.
            if (handler[i + 1] != '\n')
                break;
            lines.push_back({start, colon, i});
            if (lines.size() == 60)
                break;
            start = i + 2;
            colon = -1;
            // Together with the loop's own step this passes over the LF.
            ++i;
        } else if (c == '\n') {
            break;
        }
    }
    return lines;
}

std::vector<uint8_t> JoinHttpHandle(const HttpNameValues& nvc, ByteSpan firstLine)
{
    std::vector<uint8_t> out;
    // An empty first line becomes "/", so out is not empty when back() is read below.
    if (firstLine.empty())
        out.push_back('/');
    else
        out.assign(firstLine.begin(), firstLine.end());
    // A first line that already ends with LF gets no second line end, which would close the head
    // too early.
    if (out.back() != '\n') {
        out.push_back('\r');
        out.push_back('\n');
    }
    for (const auto& entry : nvc.Entries()) {
        // A name with several values is written as one line for each, in stored order.
        for (const auto& value : entry.Values) {
            // Fields that IsSafeField turns down are left out of the head without notice to the
            // caller.
            if (!HttpSyntax::IsSafeField(entry.Name, value))
                continue;
            TextCodec::AppendAsciiFromUtf8(out, entry.Name);
            out.push_back(':');
            out.push_back(' ');
            TextCodec::AppendAsciiFromUtf8(out, value);
            out.push_back('\r');
            out.push_back('\n');
        }
    }
    // The blank line that ends the head.
    out.push_back('\r');
    out.push_back('\n');
    return out;
}

std::string JoinHttpHandle(const HttpNameValues& nvc, std::string_view firstLine)
{
    // The converted text is held in a local because AsBytes only views it.
    std::string first = TextCodec::AsciiFromUtf8(firstLine);
    std::vector<uint8_t> head = JoinHttpHandle(nvc, AsBytes(first));
    return std::string(head.begin(), head.end());
}

// Returns the length of the head including its closing CRLF CRLF, or 0 while that has not arrived.
// The caller guarantees that maxFindLength bytes can be read at lpbuffer.
int GetHttpHandleSize(const uint8_t* lpbuffer, int maxFindLength, bool /*lastTest*/) noexcept
{
    if (!lpbuffer || maxFindLength < 4)
        return 0;
    const size_t size = static_cast<size_t>(maxFindLength);
    size_t from = 0;
    while (from + 3 < size) {
        // The last three bytes are not searched for a CR, so p + 3 stays within the buffer.
        // "A\r\n\r\n" finds p = 1 and returns 5.
        auto* cr = static_cast<const uint8_t*>(std::memchr(lpbuffer + from, '\r', size - 3 - from));
        if (!cr)
            return 0;
        size_t p = static_cast<size_t>(cr - lpbuffer);
        if (lpbuffer[p + 1] == '\n' && lpbuffer[p + 2] == '\r' && lpbuffer[p + 3] == '\n')
            return static_cast<int>(p + 4);
        // Goes on one byte later, not four, since the right sequence may begin within the bytes
        // just compared.
        from = p + 1;
    }
    return 0;
}

int GetHttpHandleSize(ByteSpan inputBytes, bool lastTest) noexcept
{
    if (inputBytes.size() < 18 || inputBytes.size() > static_cast<size_t>(std::numeric_limits<int>::max()))
        return 0;
    return GetHttpHandleSize(inputBytes.data(), static_cast<int>(inputBytes.size()), lastTest);
}

int GetHttpHandleSize(ByteSpan inputBytes, int size, bool lastTest) noexcept
{
    // max turns a negative size into 0 before the cast, which would otherwise make it huge. A size
    // beyond the span is cut to the span.
    if (static_cast<size_t>(std::max(size, 0)) > inputBytes.size())
        size = static_cast<int>(std::min<size_t>(inputBytes.size(), std::numeric_limits<int>::max()));
    if (size < 18)
        return 0;
    return GetHttpHandleSize(inputBytes.data(), size, lastTest);
}

// ---- IPv4 texts and ranges ----

std::string_view OctetText(uint8_t octet) noexcept
{
    // The view points into the static table, so it never expires.
    return std::string_view(kOctets.text[octet].data(), kOctets.length[octet]);
}

bool IsIpAddress(std::string_view str) noexcept
{
    if (str.size() < 7 || str.size() > 15)
        return false;
    int parts = 0;
    for (std::string_view part : SplitKeepEmpty(str, '.')) {
        if (part.empty())
            continue;
        int64_t v;
        if (!ParseLooseInt(part, v) || v < 0 || v > 255)
            return false;
        ++parts;
    }
    return parts == 4;
}

uint32_t IpAddressToNetAddress(std::string_view ipString) noexcept
{
    size_t dots = 0;
    for (char c : ipString)
        dots += c == '.';
    // More than three dots would move index below 0.
    if (dots > 3)
        return 0;
    std::array<uint8_t, 4> bytes{};
    int index = 3;
    uint8_t octet = 0;
    uint8_t place = 1;
    // Reads from the right, so each digit's place is known without finding the octet's start. The
    // arithmetic is kept to a byte and wraps for numbers above 255.
    for (size_t i = ipString.size(); i-- > 0;) {
        char c = ipString[i];
        if (c == '.') {
            bytes[index--] = octet;
            octet = 0;
            place = 1;
        } else {
            octet = static_cast<uint8_t>(octet + (static_cast<int>(static_cast<uint8_t>(c)) - 48) * place);
            place = static_cast<uint8_t>(place * 10);
        }
    }
    // The leftmost number goes to the first byte however many dots there were, so "5.6" is read as
    // 5.0.0.6.
    bytes[0] = octet;
    return uint32_t{bytes[0]} | uint32_t{bytes[1]} << 8 | uint32_t{bytes[2]} << 16 | uint32_t{bytes[3]} << 24;
}

std::string NetAddressToIpString(uint32_t ipNum)
{
    std::string out;
    out.reserve(15);
    for (int i = 0; i < 4; ++i) {
        if (i > 0)
            out.push_back('.');
        out.append(OctetText(static_cast<uint8_t>(ipNum >> (8 * i))));
    }
    return out;
}

// Accepts everything, a dashed range, a prefix length, stars or a single address, tried in that
// order; the first form recognised decides and a mistake in it is not retried as another. Both
// ends are inclusive, and both are 0 when the result is false.
bool TryParseIps(std::string_view text, uint32_t& numStart, uint32_t& numEnd)
{
    numStart = 0;
    numEnd = 0;
    if (text == "*" || text == "0.0.0.0/0" || text == "*.*.*.*") {
        numEnd = HostOrder("254.255.255.255");
        return true;
    }
    // Searching from position 1 means that a leading dash does not make a range.
    if (text.find('-', 1) != std::string_view::npos) {
        auto parts = SplitKeepEmpty(text, '-');
        if (parts.size() != 2)
            return false;
        std::string_view first = Trim(parts[0]), last = Trim(parts[1]);
        if (!IsStrictDottedQuad(first) || !IsStrictDottedQuad(last))
            return false;
        numStart = HostOrder(first);
        numEnd = HostOrder(last);
        return true;
    }
    if (text.size() > 1 && text.find('/', 1) != std::string_view::npos) {
        auto parts = SplitKeepEmpty(text, '/');
        if (parts.size() != 2)
            return false;
        int64_t n;
        std::string_view address = Trim(parts[0]);
        if (!ParseLooseInt(parts[1], n) || n < 0 || n > 32 || !IsStrictDottedQuad(address))
            return false;
        uint32_t net = IpAddressToNetAddress(address);
        if (net == 0)
            return false;
        uint32_t host = UIntReverse(net);
        // Built in 64 bits because a shift by 32 is undefined for a 32-bit value. A prefix of 24
        // gives 0xFFFFFF00, 0 gives 0 and 32 gives all ones.
        auto mask = static_cast<uint32_t>(((uint64_t{1} << n) - 1) << (32 - n));
        uint32_t start = host & mask;
        numStart = start;
        numEnd = start | static_cast<uint32_t>((uint64_t{1} << (32 - n)) - 1);
        return true;
    }
    if (text.size() > 1 && text.find('*', 1) != std::string_view::npos) {
        auto parts = SplitKeepEmpty(text, '.');
        if (parts.size() != 4)
            return false;
        // parts.size() stands for "no star yet"; only the first star is remembered.
        size_t star = parts.size();
        for (size_t i = 0; i < parts.size(); ++i) {
            std::string_view part = Trim(parts[i]);
            if (part == "*") {
                if (star == parts.size())
                    star = i;
            } else if (!IsOctetText(part)) {
                return false;  // covers "1*" and out-of-range octets
            }
        }
        if (star == parts.size())
            return false;
        std::string low, high;
        for (size_t i = 0; i < parts.size(); ++i) {
            if (i > 0) {
                low.push_back('.');
                high.push_back('.');
            }
            if (i < star) {
                low.append(Trim(parts[i]));
                high.append(Trim(parts[i]));
            } else {
                low.append("0");
                high.append("255");
            }
        }
        numStart = HostOrder(low);
        numEnd = HostOrder(high);
        return true;
    }
    std::string_view address = Trim(text);
    if (!IsStrictDottedQuad(address))
        return false;
    numStart = numEnd = HostOrder(address);
    return true;
}

// ---- encodings ----

std::string GetStringToken(ByteSpan tok)
{
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(tok.size() * 2);
    for (uint8_t b : tok) {
        // High half first, so the bytes 0A FF become "0aff".
        out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 0x0F]);
    }
    return out;
}

// Guesses from the first byte above 0x80 and does not look further, so one early character decides
// for the whole text. Without such a byte the answer is Ascii; an empty input counts as Utf8.
TextEncoding GetBytesEncoding(ByteSpan dat) noexcept
{
    if (dat.empty())
        return TextEncoding::Utf8;
    for (size_t i = 0; i < dat.size(); ++i) {
        uint8_t b = dat[i];
        if (b <= 0x80)
            continue;
        // The tests below need a following byte, so a lone last byte falls back to Utf8.
        if (b == 0xFF || i + 1 == dat.size())
            return TextEncoding::Utf8;
        // UTF-8 is tried before the Chinese encodings because the lead ranges overlap. D6 D0 fails
        // here, since D0 is no continuation byte, and is taken as GB2312 below.
        if (b >= 0xC0 && b <= 0xF7 && TestUTF8(dat, i))
            return TextEncoding::Utf8;
        uint8_t next = dat[i + 1];
        // GB2312 has both bytes at A1 or above; the wider second-byte range tested next is that of
        // GBK.
        if (b >= 0xA1 && b <= 0xF7 && next >= 0xA1 && next != 0xFF)
            return TextEncoding::GB2312;
        if (!(next >= 0x40 && next <= 0x7E) && !(next >= 0x80 && next <= 0xFE))
            return TextEncoding::Utf8;
        return TextEncoding::GBK;
    }
    return TextEncoding::Ascii;
}

TextEncoding GetFileEncoding(ByteSpan inBytes) noexcept
{
    if (inBytes.size() < 2)
        return TextEncoding::Utf8;
    // Two bytes are too short for the three-byte mark read below.
    if (inBytes.size() == 2)
        return GetBytesEncoding(inBytes);
    if (inBytes[0] == 0xEF && inBytes[1] == 0xBB && inBytes[2] == 0xBF)
        return TextEncoding::Utf8;
    // FE FF is the big-endian mark whatever follows it.
    if (inBytes[0] == 0xFE && inBytes[1] == 0xFF)
        return TextEncoding::Utf16BE;
    if (inBytes[0] == 0xFF && inBytes[1] == 0xFE)
        return TextEncoding::Utf16LE;
    return GetBytesEncoding(inBytes);
}

// The first byte from 0xC0 up decides. Plain ASCII gives false, so false does not mean that the
// text is invalid UTF-8.
bool IsUTF8(ByteSpan data) noexcept
{
    for (size_t i = 0; i < data.size(); ++i)
        if (data[i] >= 0xC0)
            return TestUTF8(data, i);
    return false;
}

bool TestUTF8(ByteSpan data, size_t index)
{
    if (index >= data.size())
        throw std::out_of_range("TestUTF8 index outside the buffer");
    uint8_t lead = data[index];
    if (lead < 0xC0 || lead > 0xF6)
        return false;
    // One, two or three continuation bytes, by lead byte.
    size_t follow = lead <= 0xDF ? 1 : lead <= 0xEF ? 2 : 3;
    // A character cut off by the end of the buffer is accepted if the bytes present fit, so E4 B8
    // at the end gives true.
    for (size_t k = 1; k <= follow && index + k < data.size(); ++k)
        if ((data[index + k] & 0xC0) != 0x80)
            return false;
    return true;
}

}  // namespace QelCommon::QelFuncs
