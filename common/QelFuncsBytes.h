// Stateless routines over byte buffers and short texts shared by the HTTP
// code, the connectors and the socket layer: head lines and head size,
// rebuilding a head, dotted IPv4 texts and address ranges, byte orders,
// byte search and guessing the encoding of a byte buffer.
//
// Positions are absolute indexes into the given buffer unless said
// otherwise. Routines that take an explicit range return their "not
// found" value when the range does not lie in the buffer.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/HttpNameValues.h"
#include "common/TextEncoding.h"

namespace QelCommon::QelFuncs {

using ByteSpan = std::span<const uint8_t>;

// ---- bytes and small values ----

// The first 8 (or 4) bytes of an ASCII text read as a little-endian number;
// throws std::invalid_argument when the text is shorter.
int64_t GetAsciiStringAsLong(std::string_view str);
int32_t GetAsciiStringAsInt(std::string_view str);

bool BytesComparison(ByteSpan a, ByteSpan b) noexcept;

// First index of m in s within [StartIndex, StartIndex + findLength); -1 when
// absent. With IsIgnoreCase ASCII letters compare without regard to case.
int BytesIndexOf(ByteSpan s, ByteSpan m, int StartIndex, int findLength, bool IsIgnoreCase) noexcept;
// The same for the UTF-8 bytes of a text; -1 when s or the text is empty.
int BytesIndexOf(ByteSpan s, std::string_view text, int StartIndex, int findLength, bool IsIgnoreCase) noexcept;
// First index in the range of a byte equal to any of `chars`.
int BytesIndexOfOrChar(ByteSpan s, std::string_view chars, int startIndex, int findLength, bool IsIgnoreCase) noexcept;

// Concatenation; when one side is empty the other comes back unchanged.
std::vector<uint8_t> JoinBytes(ByteSpan sBytes1, ByteSpan sBytes2);

// Reverses the four bytes: converts between the network-order and the
// host-order form of an IPv4 value.
constexpr uint32_t UIntReverse(uint32_t inv4) noexcept { return __builtin_bswap32(inv4); }
constexpr uint32_t UIntSwap(uint32_t n) noexcept { return __builtin_bswap32(n); }
constexpr uint64_t ULongSwap(uint64_t n) noexcept { return __builtin_bswap64(n); }
constexpr int CountBits(uint64_t v) noexcept { return __builtin_popcountll(v); }
template <class T>
bool IsDefault(const T& v)
{
    return v == T{};
}
// Non-empty UTF-8 text of decimal digits (ASCII or of another script).
bool IsNumeric(std::string_view str) noexcept;

// ---- head text ----

// One line of the buffer (see the .cpp); an empty result with a non-zero
// nextIndex is an empty line. nextIndex is 0 when no line follows.
ByteSpan GetLine(ByteSpan inputBytes, int& nextIndex) noexcept;
// The same over [offset, offset + length); nextIndex relative to offset.
ByteSpan GetLine(ByteSpan inputBytes, int offset, int length, int& nextIndex) noexcept;

// Finds the line "name:..." (exact case) in [offset, offset + size):
// start = its first byte, lineSize = its length including CR LF.
bool FindKeyValueLine(ByteSpan inBytes, std::string_view name, int offset, int size, int& start, int& lineSize) noexcept;

// The value bytes of a header in the first `size` bytes; empty when absent.
ByteSpan GetHandleValue(ByteSpan inBytes, std::string_view name, int size) noexcept;
// Header value in the first findLen bytes read as ASCII; "" when absent.
std::string GetHttpHeaderValue(ByteSpan data, std::string_view headerName, int findLen);
// Header value in [startPos, startPos + findLength) read as UTF-8.
std::string GetHttpHeaderValue(ByteSpan head, std::string_view headerName, int startPos, int findLength);
std::string GetHttpHeaderValue(ByteSpan head, std::string_view headerName, int startIndex, int findLength,
                               TextEncoding encoding);

// Head lines "name: value" into a collection (at most 60 lines; lines
// without ':' after their first character are skipped; the scan does not
// stop at the empty line, so pass the head's size). The first form reads
// ASCII; `size` < 1 means the whole buffer; none below 2 bytes. The second
// form reads the whole span in the given encoding; none when it is empty.
std::optional<HttpNameValues> SplitHttpHandle(ByteSpan head, int size);
std::optional<HttpNameValues> SplitHttpHandle(ByteSpan head, TextEncoding encoding);

struct HeadLinePos {
    int Start;
    int Colon;
    int Cr;
    bool operator==(const HeadLinePos&) const = default;
};
// Positions of up to 60 header lines in [offset, offset + size).
std::vector<HeadLinePos> SplitHttpHandleLine(ByteSpan handler, int offset, int size);

// Builds a head: the first line ('/' when empty), CR LF when it has no line
// end, one "name: value" line per value, then the empty line. Pairs that
// would not form one well-formed line (HttpSyntax::IsSafeField) are left out.
std::vector<uint8_t> JoinHttpHandle(const HttpNameValues& nvc, ByteSpan firstLine);
std::string JoinHttpHandle(const HttpNameValues& nvc, std::string_view firstLine);

// The index just past the first CR LF CR LF; 0 when there is none. The array
// forms answer 0 below 18 bytes, the pointer form below 4 bytes. `lastTest`
// is kept for callers and no longer changes the answer: a buffer that ends
// in CR LF CR LF may hold a pipelined request after the first head.
int GetHttpHandleSize(ByteSpan inputBytes, bool lastTest) noexcept;
int GetHttpHandleSize(ByteSpan inputBytes, int size, bool lastTest) noexcept;
int GetHttpHandleSize(const uint8_t* lpbuffer, int maxFindLength, bool lastTest) noexcept;

// ---- IPv4 texts and ranges ----

// The text "0" to "255" of an octet.
std::string_view OctetText(uint8_t octet) noexcept;
bool IsIpAddress(std::string_view str) noexcept;
// Network-order value of a dotted text, without validation; 0 for a text
// with more than three dots.
uint32_t IpAddressToNetAddress(std::string_view ipString) noexcept;
std::string NetAddressToIpString(uint32_t ipNum);
// First and last address (host order) of "*", an address, a-b, a/n or a
// pattern with '*' octets. False (both 0) for anything malformed.
bool TryParseIps(std::string_view inIpAddrString, uint32_t& numStart, uint32_t& numEnd);

// ---- encodings ----

// Every byte as two lower-case hexadecimal digits.
std::string GetStringToken(ByteSpan tok);
TextEncoding GetBytesEncoding(ByteSpan dat) noexcept;
TextEncoding GetFileEncoding(ByteSpan inBytes) noexcept;
bool IsUTF8(ByteSpan data) noexcept;
// Throws std::out_of_range for an index outside the buffer.
bool TestUTF8(ByteSpan data, size_t index);

}  // namespace QelCommon::QelFuncs
