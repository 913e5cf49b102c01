// The frames the launcher writes to the server's control socket, and the
// commands that tests and operators type on the launcher's standard input.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Qels {

enum class Command : uint8_t {
    StopSite = 2,
    LoadSite = 4,
    AppHostPort = 16,
    Ping = 64,
    Quit = 128,
};

constexpr std::size_t kHeaderSize = 4;
constexpr std::size_t kMaxFrame = 32000;

// Header (bit 7 of byte 0 set, 15-bit length counting the header, a zero
// byte, the command) followed by the body. Empty when the frame would be
// longer than kMaxFrame.
std::vector<uint8_t> BuildFrame(Command command, std::string_view body = {});

// One line of input turned into bytes for the control socket:
//   load NAME | reload NAME   command 4 (unload, then load)
//   stop NAME                 command 2
//   port NAME PORT            command 16
//   ping                      command 64
//   quit                      command 128
//   raw HEX                   the bytes as given, unchecked (for tests)
// "close" is handled by the caller. Absent for anything else.
std::optional<std::vector<uint8_t>> ParseCommandLine(std::string_view line);

// A line that names a site: "load", "reload" and "stop" (the command of
// their frame and the site), or "port" (with the port).
struct SiteCommand {
    Command command;
    std::string site;
    uint16_t port = 0;
};
std::optional<SiteCommand> ParseSiteCommand(std::string_view line);

// Length of the first complete frame in buffer (from its header), 0 when
// more bytes are needed, or the whole size when the header is not a frame
// header (the bytes are then shown as they are).
std::size_t FrameLength(std::string_view buffer);

std::string ToHex(std::string_view bytes);

// The server's answer to a ping (16 bytes: header, resident memory in MiB,
// processor time in seconds, little-endian) in words; empty for any other
// frame.
std::string DescribePingReply(std::string_view frame);

}  // namespace Qels
