/*
 * Turns a file into UTF-8 lines: the bytes are read whole, a leading mark picks the decoder and is
 * cut off, and the resulting text is split. No state is kept between calls. A failed open or read
 * throws, while the UTF-16 and UTF-32 decoders drop an incomplete unit at the end, and bytes
 * without a mark are copied unchecked.
 */
#include "common/TextFile.h"

#include "common/UniqueFd.h"
#include "common/Utf8.h"

#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <system_error>
#include <unistd.h>

namespace QelCommon {

namespace {

// Where char is signed, a byte above 127 would otherwise spread its sign bits through the shifts
// below.
uint8_t At(std::string_view s, size_t i) { return static_cast<uint8_t>(s[i]); }

std::string DecodeUtf16(std::string_view s, bool bigEndian)
{
    std::string out;
    out.reserve(s.size() / 2);
    auto unit = [&](size_t i) -> uint32_t {
        return bigEndian ? (At(s, i) << 8 | At(s, i + 1)) : (At(s, i + 1) << 8 | At(s, i));
    };
    for (size_t i = 0; i + 1 < s.size(); i += 2) {
        uint32_t u = unit(i);
        // A high surrogate joins the low one after it: D83D DE00 gives 0x10000 + (0x3D << 10) +
        // 0x200 = 0x1F600. An unpaired surrogate goes to AppendUtf8 as it is.
        if (u >= 0xD800 && u <= 0xDBFF && i + 3 < s.size()) {
            uint32_t lo = unit(i + 2);
            if (lo >= 0xDC00 && lo <= 0xDFFF) {
                AppendUtf8(out, 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00));
                i += 2;
                continue;
            }
        }
        AppendUtf8(out, u);
    }
    return out;
}

std::string DecodeUtf32(std::string_view s, bool bigEndian)
{
    std::string out;
    out.reserve(s.size() / 4);
    for (size_t i = 0; i + 3 < s.size(); i += 4) {
        uint32_t cp = bigEndian ? (uint32_t(At(s, i)) << 24 | At(s, i + 1) << 16 | At(s, i + 2) << 8 | At(s, i + 3))
                                : (uint32_t(At(s, i + 3)) << 24 | At(s, i + 2) << 16 | At(s, i + 1) << 8 | At(s, i));
        AppendUtf8(out, cp);
    }
    return out;
}

bool StartsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

}  // namespace

std::string TextFile::Decode(std::string_view bytes)
{
    using namespace std::literals;
    if (StartsWith(bytes, "\xEF\xBB\xBF"sv))
        return std::string(bytes.substr(3));
    // Must be tested before the UTF-16 mark FF FE, which is its prefix. The sv suffix keeps the
    // zero bytes that a plain C string would end at.
    if (StartsWith(bytes, "\xFF\xFE\x00\x00"sv))
        return DecodeUtf32(bytes.substr(4), false);
    if (StartsWith(bytes, "\x00\x00\xFE\xFF"sv))
        return DecodeUtf32(bytes.substr(4), true);
    if (StartsWith(bytes, "\xFF\xFE"sv))
        return DecodeUtf16(bytes.substr(2), false);
    if (StartsWith(bytes, "\xFE\xFF"sv))
        return DecodeUtf16(bytes.substr(2), true);
    return std::string(bytes);
}

// Empty lines are kept, but a final line end adds none: "a\r\nb\n" gives "a" and "b", and an empty
// text gives no lines.
std::vector<std::string> TextFile::SplitLines(std::string_view text)
{
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c != '\n' && c != '\r')
            continue;
        lines.emplace_back(text.substr(start, i - start));
        if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n')
            ++i;
        start = i + 1;
    }
    if (start < text.size())
        lines.emplace_back(text.substr(start));
    return lines;
}

std::string TextFile::ReadAllBytes(const std::string& path)
{
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd)
        throw std::system_error(errno, std::generic_category(), path);
    std::string bytes;
    char buf[8192];
    for (;;) {
        ssize_t n = ::read(fd.Get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            throw std::system_error(errno, std::generic_category(), path);
        if (n == 0)
            break;
        bytes.append(buf, static_cast<size_t>(n));
    }
    return bytes;
}

std::vector<std::string> TextFile::ReadAllLines(const std::string& path)
{
    // Decoding comes first because in UTF-16 a byte equal to LF or CR may be half of another
    // character.
    return SplitLines(Decode(ReadAllBytes(path)));
}

}  // namespace QelCommon
