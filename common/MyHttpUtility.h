// URL percent-decoding and -encoding. Texts are UTF-8 byte strings
// throughout: decoding never re-reads the result through a character
// decoder, so raw bytes pass unchanged and an overlong UTF-8 form (such as
// %c0%ae) stays those bytes and can never turn into '.' or '/'. '+' is an
// ordinary character in a path: UrlDecode keeps it, and UrlEncode writes a
// blank as %20, so encoding and decoding are exact inverses.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace QelCommon {

class MyHttpUtility {
public:
    // %XX gives that byte; %uXXXX gives the UTF-8 form of the code point (a
    // surrogate pair written as two escapes gives one code point, a lone
    // surrogate U+FFFD); an invalid escape is copied as it is.
    static std::string UrlDecode(std::string_view s);
    static std::string UrlDecode(std::span<const uint8_t> bytes);
    static std::string UrlDecode(std::span<const uint8_t> bytes, int offset, int count);

    // Form decoding to bytes: '+' gives a blank, %XX gives that byte.
    static std::vector<uint8_t> UrlDecodeToBytes(std::string_view s);
    static std::vector<uint8_t> UrlDecodeToBytes(std::span<const uint8_t> bytes);
    static std::vector<uint8_t> UrlDecodeToBytes(std::span<const uint8_t> bytes, int offset, int count);

    // Every byte that is not URL-safe becomes '%' and two lower-case hex
    // digits (a blank becomes %20).
    static std::string UrlEncode(std::string_view s);
    // Nothing for absent bytes with count 0; throws like
    // ValidateUrlEncodingParameters.
    static std::optional<std::vector<uint8_t>> UrlEncode(std::span<const uint8_t> bytes, int offset, int count);

    static std::string UrlEncodeSpaces(std::string_view s);
    static std::string JavaScriptStringEncode(std::string_view s, bool addDoubleQuotes = false);

    // 'A'-'Z', 'a'-'z', '0'-'9' and ! ( ) * - . _
    static bool IsUrlSafeChar(char ch);
    // The value of one hex digit, -1 for anything else.
    static int GetInt(uint8_t b);
    static int HexToInt(char h);
    // The value of length hex digits at offset; -1 when one is not a hex
    // digit or the digits run past the end; 0 for length 0.
    static int GetChar(std::string_view s, int offset, int length);
    static int GetChar(std::span<const uint8_t> bytes, int offset, int length);
    // False for absent bytes with count 0. Throws std::invalid_argument
    // ("bytes") for absent bytes otherwise, std::out_of_range ("offset" or
    // "count") for a slice outside the bytes.
    static bool ValidateUrlEncodingParameters(std::span<const uint8_t> bytes, int offset, int count);
    // The hex digit of n & 15.
    static char ToCharUpper(int n);
    static char ToCharLower(int n);

private:
    static std::vector<uint8_t> EncodeBytes(std::span<const uint8_t> slice);
};

}  // namespace QelCommon
