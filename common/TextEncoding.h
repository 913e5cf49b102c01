// Text encodings of byte buffers. Texts inside the program are UTF-8;
// these routines convert between them and the encodings that head bytes,
// guessed file contents and chunk payloads may use.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace QelCommon {

enum class TextEncoding {
    Ascii,
    Utf8,
    Utf16LE,
    Utf16BE,
    GB2312,
    GBK,
};

namespace TextCodec {

// Bytes read as ASCII: every byte above 127 becomes '?'.
std::string AsciiFromBytes(std::span<const uint8_t> bytes);
// A UTF-8 text written as ASCII: every character outside ASCII (and every
// byte that does not form a character) becomes one '?'.
std::string AsciiFromUtf8(std::string_view text);
void AppendAsciiFromUtf8(std::vector<uint8_t>& out, std::string_view text);

// Bytes in the given encoding to UTF-8; malformed input becomes U+FFFD.
std::string Decode(std::span<const uint8_t> bytes, TextEncoding encoding);
// UTF-8 text to bytes in the given encoding; characters the encoding lacks
// become '?'.
std::vector<uint8_t> Encode(std::string_view text, TextEncoding encoding);

}  // namespace TextCodec

}  // namespace QelCommon
