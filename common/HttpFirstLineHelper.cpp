/*
 * Recognises methods and splits request lines by comparing up to eight bytes at once as one
 * number. The tables are built at compile time: a name's number modulo the table size picks its
 * slot, and a lookup confirms the match by comparing the full number. Split checks the version at
 * the end of the line first, then the method at its start, and takes what lies between as the URL.
 */
#include "common/HttpFirstLineHelper.h"

#include <array>
#include <stdexcept>

namespace QelCommon {
namespace {

// The first character ends up in the lowest byte, the same order Load64 uses, so the two results
// can be compared. "GET" becomes 0x544547, which is slot 28 of 37.
constexpr uint64_t KeyOf(std::string_view name) noexcept
{
    uint64_t key = 0;
    for (size_t i = name.size(); i-- > 0;)
        key = (key << 8) | static_cast<uint8_t>(name[i]);
    return key;
}

struct Slot {
    uint64_t key = 0;
    std::string_view name;
    bool isMethod = false;
};

constexpr std::string_view kMethods[] = {"GET", "HEAD", "POST", "PUT", "DELETE", "OPTIONS", "TRACE", "PATCH", "CONNECT"};
constexpr std::string_view kVersions[] = {"HTTP/1.0", "HTTP/1.1"};

constexpr std::array<Slot, HttpFirstLineHelper::kSlotCount> BuildNames()
{
    std::array<Slot, HttpFirstLineHelper::kSlotCount> slots{};
    auto put = [&](std::string_view name, bool isMethod) {
        uint64_t key = KeyOf(name);
        Slot& s = slots[key % HttpFirstLineHelper::kSlotCount];
        // A new name that collides stops the build; kSlotCount then needs another value.
        if (!s.name.empty())
            throw "two names share a slot";  // fails the constant evaluation
        s = Slot{key, name, isMethod};
    };
    for (auto m : kMethods)
        put(m, true);
    for (auto v : kVersions)
        put(v, false);
    return slots;
}

constexpr std::array<uint64_t, 9> BuildMasks()
{
    std::array<uint64_t, 9> masks{};
    // Entry 3 is 0xFFFFFF, which keeps three bytes. Length 8 is set apart because shifting a
    // 64-bit value by 64 is undefined.
    for (int i = 3; i <= 8; ++i)
        masks[i] = i == 8 ? ~uint64_t{0} : (uint64_t{1} << (8 * i)) - 1;
    return masks;
}

constexpr std::array<uint16_t, HttpFirstLineHelper::kPrefixSlotCount> BuildPrefixes()
{
    std::array<uint16_t, HttpFirstLineHelper::kPrefixSlotCount> slots{};
    // CONNECT has no entry: its prefix would take slot 16 and tunnels are
    // not served.
    for (std::string_view m : {"GET", "HEAD", "POST", "PUT", "DELETE", "OPTIONS", "TRACE", "PATCH"}) {
        auto v = static_cast<uint16_t>(static_cast<uint8_t>(m[0]) | static_cast<uint8_t>(m[1]) << 8);
        // "GE" is 0x4547, or 17735, and lands in slot 10. A collision is not detected here: the
        // later prefix would replace the earlier one, so check the slots when adding a method.
        slots[v % HttpFirstLineHelper::kPrefixSlotCount] = v;
    }
    return slots;
}

constexpr auto kNames = BuildNames();
constexpr auto kMasks = BuildMasks();
constexpr auto kPrefixes = BuildPrefixes();

uint64_t Load64(const uint8_t* p) noexcept
{
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i)
        v = (v << 8) | p[i];
    return v;
}

}  // namespace

bool HttpFirstLineHelper::TryFastCheckHttpRequestMethod(std::span<const uint8_t> reqData) noexcept
{
    if (reqData.size() < 2)
        return false;
    auto v = static_cast<uint16_t>(reqData[0] + 256 * reqData[1]);
    // Unused slots hold 0, so two NUL bytes would otherwise match an empty slot.
    return v != 0 && kPrefixes[v % kPrefixSlotCount] == v;
}

std::optional<HttpFirstLineHelper::RequestLine> HttpFirstLineHelper::Split(std::span<const uint8_t> line)
{
    const size_t size = line.size();
    // The shortest line with a URL, "GET / HTTP/1.1", has 14 bytes. This bound also keeps the
    // 8-byte loads and the search up to index 8 inside the line.
    if (size < 14 || line[size - 9] != ' ')
        return std::nullopt;
    const uint64_t versionKey = Load64(line.data() + size - 8);
    const Slot& version = kNames[versionKey % kSlotCount];
    if (version.name.empty() || version.isMethod || version.key != versionKey)
        return std::nullopt;
    size_t methodLength = 0;
    for (size_t i = 3; i <= 8; ++i) {
        if (line[i] == ' ') {
            methodLength = i;
            break;
        }
    }
    if (methodLength == 0)
        return std::nullopt;
    const uint64_t methodKey = Load64(line.data()) & kMasks[methodLength];
    const Slot& method = kNames[methodKey % kSlotCount];
    // The name must fill the bytes before the space: "GET" padded with NUL
    // bytes up to the space has the same masked key.
    if (method.name.empty() || !method.isMethod || method.key != methodKey || method.name.size() != methodLength)
        return std::nullopt;
    // The 10 covers two spaces and the 8-byte version. "TRACE HTTP/1.1" gives 14 - 5 - 10 = -1, as
    // its only space serves both ends.
    const auto urlLength = static_cast<int64_t>(size) - static_cast<int64_t>(methodLength) - 10;
    if (urlLength < 0)
        throw std::invalid_argument("request line without a URL");
    const uint8_t* url = line.data() + methodLength + 1;
    return RequestLine{method.name, std::span<const uint8_t>(url, static_cast<size_t>(urlLength)), version.name};
}

uint64_t HttpFirstLineHelper::GetAsciiStringAsLong(std::string_view str)
{
    if (str.size() < 8)
        throw std::invalid_argument("GetAsciiStringAsLong needs 8 characters");
    return KeyOf(str.substr(0, 8));
}

uint64_t HttpFirstLineHelper::GetMaskAsLong(std::span<const uint8_t> bytes)
{
    if (bytes.size() < 8)
        throw std::invalid_argument("GetMaskAsLong needs 8 bytes");
    return Load64(bytes.data());
}

}  // namespace QelCommon
