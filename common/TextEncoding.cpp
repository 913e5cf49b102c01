/*
 * Converts between UTF-8 text and bytes in other encodings, putting a replacement where a
 * character cannot be converted instead of failing. ASCII and UTF-8 are handled by hand; the rest
 * go through OpenIconv and the Convert loop, which differ by direction only in the replacement and
 * in how far to skip. The one error raised here is a conversion that iconv does not offer.
 * Utf8CharLength decides what counts as one character, and so how many replacements appear.
 */
#include "common/TextEncoding.h"

#include <iconv.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <stdexcept>

namespace QelCommon::TextCodec {
namespace {

// U+FFFD, the Unicode replacement character, in UTF-8.
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the well-formed UTF-8 character at the start of s, 0 when the
// bytes there do not form one (overlong forms and surrogates included).
size_t Utf8CharLength(std::string_view s)
{
    // The first byte is read without a check, so s must not be empty.
    auto b = [&](size_t i) { return static_cast<uint8_t>(s[i]); };
    uint8_t lead = b(0);
    if (lead < 0x80)
        return 1;
    size_t n;
    // The range allowed for the second byte; some lead bytes narrow it. C0 and C1 are not accepted
    // as leads, since they could only start overlong forms.
    uint8_t lo = 0x80, hi = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        n = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        n = 3;
        // Below A0 the character would fit in two bytes; after ED, anything above 9F would be a
        // surrogate.
        if (lead == 0xE0) lo = 0xA0;
        if (lead == 0xED) hi = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        n = 4;
        // Below 90 the character would fit in three bytes; after F4, anything above 8F would pass
        // U+10FFFF.
        if (lead == 0xF0) lo = 0x90;
        if (lead == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    if (s.size() < n)
        return 0;
    if (b(1) < lo || b(1) > hi)
        return 0;
    for (size_t i = 2; i < n; ++i)
        if ((b(i) & 0xC0) != 0x80)
            return 0;
    return n;
}

struct IconvCloser {
    void operator()(void* cd) const { iconv_close(static_cast<iconv_t>(cd)); }
};
using IconvHandle = std::unique_ptr<void, IconvCloser>;

IconvHandle OpenIconv(const char* to, const char* from)
{
    iconv_t cd = iconv_open(to, from);
    // iconv_open reports failure as -1, not null, so this is tested before the handle is wrapped;
    // otherwise the closer would be run on -1.
    if (cd == reinterpret_cast<iconv_t>(-1))
        throw std::runtime_error(std::string("text conversion not available: ") + from + " to " + to);
    return IconvHandle(cd);
}

const char* IconvName(TextEncoding e)
{
    switch (e) {
    case TextEncoding::Utf16LE: return "UTF-16LE";
    case TextEncoding::Utf16BE: return "UTF-16BE";
    case TextEncoding::GB2312: return "GB2312";
    case TextEncoding::GBK: return "GBK";
    default: return "UTF-8";
    }
}

// Converts with iconv; an invalid or cut-off input unit is replaced by
// `replacement` and skipped by `skip(rest)` bytes.
template <class Skip>
std::string Convert(IconvHandle& cd, std::string_view in, std::string_view replacement, Skip skip)
{
    std::string out;
    out.reserve(in.size() * 2 + 8);
    // iconv's signature wants a non-const pointer, but it does not write to the input.
    char* src = const_cast<char*>(in.data());
    size_t srcLeft = in.size();
    char buf[4096];
    while (srcLeft > 0) {
        char* dst = buf;
        size_t dstLeft = sizeof buf;
        size_t r = iconv(static_cast<iconv_t>(cd.get()), &src, &srcLeft, &dst, &dstLeft);
        out.append(buf, static_cast<size_t>(dst - buf));
        if (r != static_cast<size_t>(-1))
            continue;
        // The buffer was full. iconv has moved src past what it converted, so the next round goes
        // on from there with an empty buffer.
        if (errno == E2BIG)
            continue;
        // EILSEQ or EINVAL: replace the bad unit and go on after it.
        out.append(replacement);
        // src now stands at the bad unit. The skip must be at least 1 and at most srcLeft, or the
        // loop would never end or run past the input.
        size_t n = skip(std::string_view(src, srcLeft));
        src += n;
        srcLeft -= n;
        // Puts the descriptor back in its initial state, so the bad unit does not affect what
        // follows.
        iconv(static_cast<iconv_t>(cd.get()), nullptr, nullptr, nullptr, nullptr);
    }
    return out;
}

}  // namespace

std::string AsciiFromBytes(std::span<const uint8_t> bytes)
{
    std::string out(bytes.size(), '?');
    for (size_t i = 0; i < bytes.size(); ++i)
        if (bytes[i] < 0x80)
            out[i] = static_cast<char>(bytes[i]);
    return out;
}

void AppendAsciiFromUtf8(std::vector<uint8_t>& out, std::string_view text)
{
    size_t i = 0;
    while (i < text.size()) {
        auto c = static_cast<uint8_t>(text[i]);
        if (c < 0x80) {
            out.push_back(c);
            ++i;
            continue;
        }
        out.push_back('?');
        size_t n = Utf8CharLength(text.substr(i));
        // A malformed byte is skipped alone, so the text after it is still read.
        i += n == 0 ? 1 : n;
    }
}

std::string AsciiFromUtf8(std::string_view text)
{
    std::vector<uint8_t> out;
    out.reserve(text.size());
    AppendAsciiFromUtf8(out, text);
    return std::string(out.begin(), out.end());
}

std::string Decode(std::span<const uint8_t> bytes, TextEncoding encoding)
{
    std::string_view in(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    switch (encoding) {
    case TextEncoding::Ascii:
        return AsciiFromBytes(bytes);
    case TextEncoding::Utf8: {
        std::string out;
        out.reserve(in.size());
        size_t i = 0;
        while (i < in.size()) {
            // E2 82 41 is a cut-off character before 'A': E2 and 82 each give one replacement,
            // then 'A' is kept.
            size_t n = Utf8CharLength(in.substr(i));
            if (n == 0) {
                out.append(kReplacement);
                ++i;
            } else {
                out.append(in.substr(i, n));
                i += n;
            }
        }
        return out;
    }
    default: {
        auto cd = OpenIconv("UTF-8", IconvName(encoding));
        // UTF-16 is skipped in whole two-byte units to stay aligned; an odd last byte is skipped
        // alone and gives one replacement.
        size_t unit = (encoding == TextEncoding::Utf16LE || encoding == TextEncoding::Utf16BE) ? 2 : 1;
        return Convert(cd, in, kReplacement, [unit](std::string_view rest) { return std::min(unit, rest.size()); });
    }
    }
}

std::vector<uint8_t> Encode(std::string_view text, TextEncoding encoding)
{
    if (encoding == TextEncoding::Ascii) {
        std::vector<uint8_t> out;
        out.reserve(text.size());
        AppendAsciiFromUtf8(out, text);
        return out;
    }
    if (encoding == TextEncoding::Utf8)
        return std::vector<uint8_t>(text.begin(), text.end());
    auto cd = OpenIconv(IconvName(encoding), "UTF-8");
    // Convert appends the replacement to output already converted, so it must be in the target
    // encoding. The explicit length 2 keeps the NUL byte in the view.
    std::string_view question = (encoding == TextEncoding::Utf16LE)   ? std::string_view("?\0", 2)
                                : (encoding == TextEncoding::Utf16BE) ? std::string_view("\0?", 2)
                                                                      : std::string_view("?");
    std::string out = Convert(cd, text, question, [](std::string_view rest) {
        // Skipping the whole character gives one '?' for it, not one for each of its bytes.
        size_t n = Utf8CharLength(rest);
        return n == 0 ? size_t{1} : n;
    });
    return std::vector<uint8_t>(out.begin(), out.end());
}

}  // namespace QelCommon::TextCodec
