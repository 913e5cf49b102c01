/*
 * Draws the icon in code and wraps it as an HTTP response. BuildIcon asks PixelAt for the colour
 * of each pixel and writes the ICO directory, bitmap header, colour rows and mask in file order.
 * IconBytes, HeadText and Data each keep their result in a function-local static built on first
 * use, so the spans and views handed out need no owner. Data builds on HeadText, and HeadText on
 * IconBytes, so the announced length follows the actual icon.
 */
#include "common/QelFaviconIco.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace QelCommon {

namespace {

constexpr int kSide = 64;
// A 6-byte directory header and one 16-byte entry.
constexpr std::size_t kDirSize = 6 + 16;
constexpr std::size_t kInfoHeaderSize = 40;
constexpr std::size_t kPixelBytes = kSide * kSide * 4;
constexpr std::size_t kMaskBytes = kSide * (kSide / 8);  // 1 bit per pixel, rows already 4-byte aligned
// 22 + 40 + 16384 + 512 = 16958; a change of side length or layout must change the public constant
// too.
static_assert(kDirSize + kInfoHeaderSize + kPixelBytes + kMaskBytes == QelFaviconIco::kIconLength);

struct Rgba {
    uint8_t r, g, b, a;
};

// The picture: a rounded square with a blue gradient and a white "Q".
Rgba PixelAt(int x, int y)
{
    // Distances are measured from the pixel's centre, hence the half.
    const double cx = x + 0.5, cy = y + 0.5;
    // Rounded square 2..62 with corner radius 12.
    const double lo = 2 + 12, hi = 62 - 12;
    // How far the centre lies outside the inner square 14..50, per axis. Along straight edges one
    // of the two is 0, so only corners are rounded: pixel (2, 2) has 11.5 on both axes, 264.5 in
    // squares, over 144, and is transparent.
    const double dx = std::max({lo - cx, 0.0, cx - hi});
    const double dy = std::max({lo - cy, 0.0, cy - hi});
    if (cx < 2 || cx > 62 || cy < 2 || cy > 62 || dx * dx + dy * dy > 12.0 * 12)
        return {0, 0, 0, 0};

    // Ring of the letter.
    const double rx = cx - 30, ry = cy - 30;
    const double d = std::sqrt(rx * rx + ry * ry);
    // A band between radius 12 and 19 around (30, 30).
    const bool ring = d >= 12 && d <= 19;
    // Tail: a thick stroke from (36, 36) towards (51, 51).
    const double t = std::clamp(((cx - 36) + (cy - 36)) / 30.0, 0.0, 1.0);
    // The vector from the pixel to the nearest point of the stroke. As t was clamped to 0..1,
    // pixels past an end measure to that end, which rounds it.
    const double px = 36 + 15 * t - cx, py = 36 + 15 * t - cy;
    const bool tail = px * px + py * py <= 3.2 * 3.2;
    if (ring || tail)
        return {255, 255, 255, 255};

    // Both shades grow downwards and stay within a byte: at the largest cy, 63.5, green is 141 and
    // blue 245.
    const auto shade = static_cast<uint8_t>(40 + cy * 1.6);
    return {20, shade, static_cast<uint8_t>(150 + cy * 1.5), 255};
}

// ICO numbers are little-endian, so the low byte goes first: 32 is written as 32, 0.
void Put16(std::vector<uint8_t>& v, uint16_t x)
{
    v.push_back(static_cast<uint8_t>(x));
    v.push_back(static_cast<uint8_t>(x >> 8));
}

void Put32(std::vector<uint8_t>& v, uint32_t x)
{
    for (int i = 0; i < 4; ++i)
        v.push_back(static_cast<uint8_t>(x >> (8 * i)));
}

std::vector<uint8_t> BuildIcon()
{
    std::vector<uint8_t> v;
    v.reserve(QelFaviconIco::kIconLength);
    // Icon directory with one entry.
    Put16(v, 0);  // reserved
    Put16(v, 1);  // type: icon
    Put16(v, 1);  // image count
    v.push_back(kSide);
    v.push_back(kSide);
    v.push_back(0);  // no palette
    v.push_back(0);
    Put16(v, 1);   // planes
    Put16(v, 32);  // bits per pixel
    // Size of the image data, 40 + 16384 + 512 = 16936, followed by its offset, 22.
    Put32(v, static_cast<uint32_t>(kInfoHeaderSize + kPixelBytes + kMaskBytes));
    Put32(v, static_cast<uint32_t>(kDirSize));
    // Bitmap header; the height counts the colour and mask halves.
    Put32(v, kInfoHeaderSize);
    Put32(v, kSide);
    Put32(v, kSide * 2);
    Put16(v, 1);
    Put16(v, 32);
    Put32(v, 0);  // no compression
    Put32(v, static_cast<uint32_t>(kPixelBytes + kMaskBytes));
    // Resolution and palette counts, which a 32-bit image can leave at zero.
    Put32(v, 0);
    Put32(v, 0);
    Put32(v, 0);
    Put32(v, 0);
    // Rows bottom-up, BGRA.
    for (int y = kSide - 1; y >= 0; --y)
        for (int x = 0; x < kSide; ++x) {
            const Rgba p = PixelAt(x, y);
            v.insert(v.end(), {p.b, p.g, p.r, p.a});
        }
    // Mask bottom-up, most significant bit first; set = transparent.
    for (int y = kSide - 1; y >= 0; --y)
        for (int byte = 0; byte < kSide / 8; ++byte) {
            // Pixel 0 of a group of eight lands in bit 0x80, pixel 7 in 0x01. The same PixelAt
            // decides alpha and mask, so the two agree.
            uint8_t bits = 0;
            for (int bit = 0; bit < 8; ++bit)
                if (PixelAt(byte * 8 + bit, y).a == 0)
                    bits |= static_cast<uint8_t>(0x80 >> bit);
            v.push_back(bits);
        }
    return v;
}

const std::vector<uint8_t>& IconBytes()
{
    static const std::vector<uint8_t> icon = BuildIcon();
    return icon;
}

// The length is taken from the built bytes, and the text ends with the blank line that must
// precede the body.
const std::string& HeadText()
{
    static const std::string head = "HTTP/1.1 200 OK\r\nCache-Control: max-age=1800\r\nContent-Length: " +
                                    std::to_string(IconBytes().size()) +
                                    "\r\nContent-Type: image/x-icon\r\nX-Content-Type-Options: nosniff\r\n"
                                    "Server: Qel\r\n\r\n";
    return head;
}

}  // namespace

std::span<const uint8_t> QelFaviconIco::Icon() { return IconBytes(); }

std::string_view QelFaviconIco::Head() { return HeadText(); }

std::span<const uint8_t> QelFaviconIco::Data()
{
    static const std::vector<uint8_t> data = [] {
        std::vector<uint8_t> d(HeadText().begin(), HeadText().end());
        d.insert(d.end(), IconBytes().begin(), IconBytes().end());
        return d;
    }();
    return data;
}

}  // namespace QelCommon
