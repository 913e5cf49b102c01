/*
 * Turns percent-escaped text into raw bytes and back, and escapes strings for JavaScript literals.
 * Both decoders walk the input once, ask GetChar for the hex value after a '%', and copy the '%'
 * as it is when the answer is -1. The overloads with offset and count pass through
 * ValidateUrlEncodingParameters before they take a subspan, and both UrlEncode overloads end in
 * EncodeBytes. No state is kept between calls.
 */
#include "common/MyHttpUtility.h"

#include "common/HexDigit.h"
#include "common/Utf8.h"

#include <cstdint>
#include <stdexcept>

namespace QelCommon {

namespace {

std::string_view AsText(std::span<const uint8_t> bytes)
{
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

std::span<const uint8_t> AsBytes(std::string_view s)
{
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

bool IsHighSurrogate(int u) { return u >= 0xD800 && u <= 0xDBFF; }
bool IsLowSurrogate(int u) { return u >= 0xDC00 && u <= 0xDFFF; }

// The %uXXXX escape at s[at] (at is the '%'), or -1.
int UnicodeEscapeAt(std::string_view s, size_t at)
{
    // All six characters, at to at + 5, must exist. The size test stands first because UrlDecode
    // also calls this with a position at or past the end of the text.
    if (at + 5 >= s.size() || s[at] != '%' || s[at + 1] != 'u')
        return -1;
    return MyHttpUtility::GetChar(s, static_cast<int>(at + 2), 4);
}

// Absent bytes with count 0 give an empty Out, and a bad slice throws from the validation. Callers
// name Out explicitly, which lets their captureless lambdas convert to the decode pointer.
template <class Out>
Out CheckedSlice(std::span<const uint8_t> bytes, int offset, int count, Out (*decode)(std::span<const uint8_t>))
{
    if (!MyHttpUtility::ValidateUrlEncodingParameters(bytes, offset, count))
        return Out();
    return decode(bytes.subspan(static_cast<size_t>(offset), static_cast<size_t>(count)));
}

}  // namespace

int MyHttpUtility::HexToInt(char h) { return HexDigitValue(static_cast<uint8_t>(h)); }

int MyHttpUtility::GetInt(uint8_t b) { return HexToInt(static_cast<char>(b)); }

int MyHttpUtility::GetChar(std::string_view s, int offset, int length)
{
    // Comparing length with what remains after offset avoids a sum of the two that could overflow.
    if (offset < 0 || length < 0 || static_cast<size_t>(offset) > s.size() ||
        static_cast<size_t>(length) > s.size() - static_cast<size_t>(offset))
        return -1;
    int64_t value = 0;
    for (int i = 0; i < length; ++i) {
        int digit = HexToInt(s[static_cast<size_t>(offset + i)]);
        if (digit < 0)
            return -1;
        value = value * 16 + digit;
        // Checked after each digit, so value stays far below the int64_t limit: 7FFFFFFF passes,
        // 80000000 gives -1.
        if (value > INT32_MAX)
            return -1;
    }
    return static_cast<int>(value);
}

int MyHttpUtility::GetChar(std::span<const uint8_t> bytes, int offset, int length)
{
    return GetChar(AsText(bytes), offset, length);
}

bool MyHttpUtility::IsUrlSafeChar(char ch)
{
    if ((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9'))
        return true;
    switch (ch) {
    case '!': case '(': case ')': case '*': case '-': case '.': case '_':
        return true;
    default:
        return false;
    }
}

char MyHttpUtility::ToCharUpper(int n)
{
    // The mask lets callers pass a whole byte to get its low digit: 0x3C gives 'C'.
    n &= 0x0F;
    return static_cast<char>(n < 10 ? '0' + n : 'A' + n - 10);
}

char MyHttpUtility::ToCharLower(int n)
{
    n &= 0x0F;
    return static_cast<char>(n < 10 ? '0' + n : 'a' + n - 10);
}

bool MyHttpUtility::ValidateUrlEncodingParameters(std::span<const uint8_t> bytes, int offset, int count)
{
    // Absent bytes with count 0 return here before offset is looked at, so even a negative offset
    // does not throw.
    if (bytes.data() == nullptr && count == 0)
        return false;
    if (bytes.data() == nullptr)
        throw std::invalid_argument("bytes");
    if (offset < 0 || static_cast<size_t>(offset) > bytes.size())
        throw std::out_of_range("offset");
    // The subtraction cannot wrap because offset was checked above. With 10 bytes and offset 8, a
    // count of 3 exceeds the remaining 2 and throws.
    if (count < 0 || static_cast<size_t>(count) > bytes.size() - static_cast<size_t>(offset))
        throw std::out_of_range("count");
    return true;
}

std::string MyHttpUtility::UrlDecode(std::string_view s)
{
    if (s.find('%') == std::string_view::npos)
        return std::string(s);
    std::string out;
    out.reserve(s.size());
    const size_t n = s.size();
    for (size_t i = 0; i < n; ++i) {
        char c = s[i];
        // A '%' followed by another is copied, and the second may start its own escape: "%%41"
        // gives "%A".
        if (c == '%' && i + 2 < n && s[i + 1] != '%') {
            int unit = UnicodeEscapeAt(s, i);
            if (unit >= 0) {
                // Leaves i on the last character of the escape; the loop's ++i then steps past it.
                i += 5;
                if (IsHighSurrogate(unit)) {
                    int low = UnicodeEscapeAt(s, i + 1);
                    // A missing or invalid second escape yields -1, which is no low surrogate, so
                    // the high one falls through to U+FFFD and the text after it is decoded in its
                    // own turn.
                    if (IsLowSurrogate(low)) {
                        // Each half carries ten bits. For %uD83D%uDE00 this is 0x10000 + (0x3D <<
                        // 10) + 0x200 = 0x1F600.
                        AppendUtf8(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
                        i += 6;
                        continue;
                    }
                }
                AppendUtf8(out, IsHighSurrogate(unit) || IsLowSurrogate(unit) ? 0xFFFD : static_cast<uint32_t>(unit));
                continue;
            }
            int byte = GetChar(s, static_cast<int>(i + 1), 2);
            if (byte >= 0) {
                out += static_cast<char>(byte);
                i += 2;
                continue;
            }
        }
        out += c;
    }
    return out;
}

std::string MyHttpUtility::UrlDecode(std::span<const uint8_t> bytes) { return UrlDecode(AsText(bytes)); }

std::string MyHttpUtility::UrlDecode(std::span<const uint8_t> bytes, int offset, int count)
{
    return CheckedSlice<std::string>(bytes, offset, count, [](std::span<const uint8_t> b) { return UrlDecode(b); });
}

std::vector<uint8_t> MyHttpUtility::UrlDecodeToBytes(std::span<const uint8_t> bytes)
{
    std::vector<uint8_t> out;
    out.reserve(bytes.size());
    const size_t n = bytes.size();
    for (size_t i = 0; i < n; ++i) {
        uint8_t b = bytes[i];
        if (b == '+') {
            b = ' ';
        } else if (b == '%' && i + 2 < n) {
            // The decoded byte is stored without another look, so "a+b%2B" gives "a b+". A %uXXXX
            // escape fails here on the 'u' and is copied unchanged.
            int value = GetChar(bytes, static_cast<int>(i + 1), 2);
            if (value >= 0) {
                b = static_cast<uint8_t>(value);
                i += 2;
            }
        }
        out.push_back(b);
    }
    return out;
}

std::vector<uint8_t> MyHttpUtility::UrlDecodeToBytes(std::string_view s) { return UrlDecodeToBytes(AsBytes(s)); }

std::vector<uint8_t> MyHttpUtility::UrlDecodeToBytes(std::span<const uint8_t> bytes, int offset, int count)
{
    return CheckedSlice<std::vector<uint8_t>>(bytes, offset, count,
                                              [](std::span<const uint8_t> b) { return UrlDecodeToBytes(b); });
}

std::optional<std::vector<uint8_t>> MyHttpUtility::UrlEncode(std::span<const uint8_t> bytes, int offset, int count)
{
    if (!ValidateUrlEncodingParameters(bytes, offset, count))
        return std::nullopt;
    return EncodeBytes(bytes.subspan(static_cast<size_t>(offset), static_cast<size_t>(count)));
}

std::vector<uint8_t> MyHttpUtility::EncodeBytes(std::span<const uint8_t> slice)
{
    // A first pass counts the bytes that grow from one to three, so the reserve below is exact: "a
    // b" needs 3 + 2 = 5 for "a%20b".
    size_t unsafe = 0;
    for (uint8_t b : slice)
        unsafe += IsUrlSafeChar(static_cast<char>(b)) ? 0 : 1;
    std::vector<uint8_t> out;
    out.reserve(slice.size() + 2 * unsafe);
    for (uint8_t b : slice) {
        if (IsUrlSafeChar(static_cast<char>(b))) {
            out.push_back(b);
        } else {
            out.push_back('%');
            out.push_back(static_cast<uint8_t>(ToCharLower(b >> 4)));
            out.push_back(static_cast<uint8_t>(ToCharLower(b)));
        }
    }
    return out;
}

std::string MyHttpUtility::UrlEncode(std::string_view s)
{
    if (s.empty())
        return {};
    std::vector<uint8_t> encoded = EncodeBytes(AsBytes(s));
    return std::string(encoded.begin(), encoded.end());
}

std::string MyHttpUtility::UrlEncodeSpaces(std::string_view s)
{
    std::string out;
    out.reserve(s.size());
    for (char c : s) {
        // Only blanks change; a '%' already in the text stays, so existing escapes are not encoded
        // twice.
        if (c == ' ')
            out += "%20";
        else
            out += c;
    }
    return out;
}

std::string MyHttpUtility::JavaScriptStringEncode(std::string_view s, bool addDoubleQuotes)
{
    std::string out;
    out.reserve(s.size() + 2);
    if (addDoubleQuotes)
        out += '"';
    for (char c : s) {
        switch (c) {
        case '\b': out += "\\b"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\f': out += "\\f"; break;
        case '\r': out += "\\r"; break;
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        default:
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F || c == '\'' || c == '<' || c == '>') {
                out += "\\u00";
                out += ToCharLower(static_cast<unsigned char>(c) >> 4);
                out += ToCharLower(c);
            } else {
                out += c;
            }
        }
    }
    if (addDoubleQuotes)
        out += '"';
    return out;
}

}  // namespace QelCommon
