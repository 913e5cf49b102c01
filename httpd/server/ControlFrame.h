// The launcher's control frames: the 4-byte header, the ping reply, the
// site names that frames 2 and 4 may carry, and the numbers read from the
// launcher's environment.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace QelHttpd::ControlFrame {

constexpr int kHeaderSize = 4;
constexpr int kMinLength = 4;
constexpr int kMaxLength = 32000;
// Bytes dropped after an invalid header, in one read.
constexpr int kDropRead = 8192;

enum Command : uint8_t {
    StopSite = 2,
    RestartSite = 4,
    AppHostPort = 16,
    Ping = 64,
    Quit = 128,
};

struct Header {
    bool Valid = false;
    int Length = 0;  // counts the header
    uint8_t Command = 0;
    int BodyLength() const { return Length - kHeaderSize; }
};

// Byte 0: bit 7 set, bits 0-6 = bits 8-14 of the length; byte 1: bits 0-7
// of the length; byte 2: 0; byte 3: the command. Valid lengths 4..32000.
Header ParseHeader(std::span<const uint8_t, kHeaderSize> bytes) noexcept;

// The 16-byte answer to a ping: a header of length 16 and command 64, the
// resident memory in MiB and the processor seconds (little-endian int32),
// then four zero bytes.
std::array<uint8_t, 16> BuildPingReply(int32_t residentMiB, int32_t cpuSeconds) noexcept;

// A site name as a plain file name of the site-configuration directory:
// non-empty valid UTF-8 without NUL or other control characters, without
// '/', not "." or "..", not starting with '.' or '~', not ending in '~'.
// Anything else could reach outside the directory or name a file the
// listing never takes for a site.
bool IsPlainSiteName(std::string_view name) noexcept;

// The launcher's start time: the parsed value, or nowSec when the text is
// absent, empty, not a number, or lies in the future.
int64_t ResolveStartTimeSec(std::optional<std::string_view> text, int64_t nowSec) noexcept;

// The control descriptor from "QEL_READEVENT_FD": absent when the variable
// is missing, empty, not a number or not a descriptor number above 0.
std::optional<int> ParseControlFd(std::optional<std::string_view> text) noexcept;

}  // namespace QelHttpd::ControlFrame
