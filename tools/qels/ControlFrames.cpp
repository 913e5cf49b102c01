/*
 * Turns typed lines into bytes for the control socket and cuts received bytes back into frames.
 * ParseCommandLine handles ping, quit and raw itself, leaves other lines to ParseSiteCommand, and
 * lays out the result with BuildFrame. FrameLength and DescribePingReply work on the receiving
 * side. No state is kept between calls; the helpers move views over the caller's text, and the
 * results own their bytes.
 */
#include "tools/qels/ControlFrames.h"

#include <charconv>

namespace Qels {

namespace {

std::string_view Trim(std::string_view s)
{
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
        s.remove_suffix(1);
    return s;
}

// Splits off the first blank-separated word.
std::string_view NextWord(std::string_view& s)
{
    s = Trim(s);
    const auto end = s.find_first_of(" \t");
    std::string_view word = s.substr(0, end);
    // What remains is trimmed at both ends, so callers can take an empty rest as "no argument";
    // "load my site" leaves "my site".
    s = end == std::string_view::npos ? std::string_view{} : Trim(s.substr(end));
    return word;
}

std::optional<std::vector<uint8_t>> FromHex(std::string_view hex)
{
    std::vector<uint8_t> out;
    std::string digits;
    for (char c : hex)
        if (c != ' ' && c != '\t')
            digits += c;
    // Blanks are dropped before pairing, so "8 0 00" gives the bytes 80 00; an odd digit count has
    // no last byte and is refused.
    if (digits.empty() || digits.size() % 2 != 0)
        return std::nullopt;
    for (std::size_t i = 0; i < digits.size(); i += 2) {
        unsigned value = 0;
        auto [p, ec] = std::from_chars(digits.data() + i, digits.data() + i + 2, value, 16);
        // from_chars stops at the first non-hex character, so "4g" would pass as 4 without the
        // check of the end pointer.
        if (ec != std::errc() || p != digits.data() + i + 2)
            return std::nullopt;
        out.push_back(static_cast<uint8_t>(value));
    }
    return out;
}

}  // namespace

std::vector<uint8_t> BuildFrame(Command command, std::string_view body)
{
    const std::size_t length = kHeaderSize + body.size();
    // The limit also protects the header: 32000 >> 8 is 0x7D, so the length never reaches bit 7 of
    // byte 0. A body of 3 bytes gives 80 07 00 and the command.
    if (length > kMaxFrame)
        return {};
    std::vector<uint8_t> frame{static_cast<uint8_t>(0x80 | (length >> 8)), static_cast<uint8_t>(length & 0xFF), 0,
                               static_cast<uint8_t>(command)};
    frame.insert(frame.end(), body.begin(), body.end());
    return frame;
}

std::optional<SiteCommand> ParseSiteCommand(std::string_view line)
{
    std::string_view rest = line;
    const std::string_view verb = NextWord(rest);
    if ((verb == "load" || verb == "reload" || verb == "stop") && !rest.empty())
        return SiteCommand{verb == "stop" ? Command::StopSite : Command::LoadSite, std::string(rest)};
    // Unlike the other verbs, the name here ends at the first blank and the rest must be a whole
    // number up to 65535; a missing port fails in from_chars.
    if (verb == "port") {
        const std::string_view name = NextWord(rest);
        unsigned port = 0;
        auto [p, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), port);
        if (name.empty() || ec != std::errc() || p != rest.data() + rest.size() || port > 65535)
            return std::nullopt;
        return SiteCommand{Command::AppHostPort, std::string(name), static_cast<uint16_t>(port)};
    }
    return std::nullopt;
}

std::optional<std::vector<uint8_t>> ParseCommandLine(std::string_view line)
{
    std::string_view rest = line;
    const std::string_view verb = NextWord(rest);
    if (verb == "ping" && rest.empty())
        return BuildFrame(Command::Ping);
    if (verb == "quit" && rest.empty())
        return BuildFrame(Command::Quit);
    if (verb == "raw")
        return FromHex(rest);
    // Parsed from the full line again, because NextWord has already taken the verb off rest.
    const auto site = ParseSiteCommand(line);
    if (!site)
        return std::nullopt;
    std::string body = site->site;
    // The port goes before the name, low byte first: 8080 (0x1F90) becomes 90 1F. The braces build
    // the string from two characters, so a zero byte is kept.
    if (site->command == Command::AppHostPort)
        body = std::string{static_cast<char>(site->port & 0xFF), static_cast<char>(site->port >> 8)} + body;
    auto frame = BuildFrame(site->command, body);
    return frame.empty() ? std::nullopt : std::optional(frame);
}

std::size_t FrameLength(std::string_view buffer)
{
    if (buffer.size() < kHeaderSize)
        return 0;
    const auto b0 = static_cast<uint8_t>(buffer[0]);
    const std::size_t length = (std::size_t(b0 & 0x7F) << 8) | static_cast<uint8_t>(buffer[1]);
    // A length below the header size is refused too: a 0 passed on would read as "more bytes
    // needed" and the caller would wait on it.
    if (!(b0 & 0x80) || buffer[2] != 0 || length < kHeaderSize || length > kMaxFrame)
        return buffer.size();
    // For 80 10 00 40 the length is 16: with 10 bytes buffered the result is 0, with 20 it is 16
    // and the other 4 stay for the next call.
    return buffer.size() >= length ? length : 0;
}

std::string ToHex(std::string_view bytes)
{
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (char c : bytes) {
        // Unsigned first: a negative char would shift to a negative index.
        const auto b = static_cast<uint8_t>(c);
        out += kDigits[b >> 4];
        out += kDigits[b & 0xF];
    }
    return out;
}

std::string DescribePingReply(std::string_view frame)
{
    constexpr std::size_t kReplySize = 16;
    if (frame.size() != kReplySize || (static_cast<uint8_t>(frame[0]) & 0x80) == 0 ||
        static_cast<uint8_t>(frame[3]) != static_cast<uint8_t>(Command::Ping))
        return {};
    const auto word = [&](std::size_t at) {
        uint32_t v = 0;
        // The inner cast keeps bytes from 0x80 up from sign-extending over the higher bytes of the
        // word.
        for (std::size_t i = 0; i < 4; ++i)
            v |= static_cast<uint32_t>(static_cast<uint8_t>(frame[at + i])) << (8 * i);
        return static_cast<int32_t>(v);
    };
    return "memory " + std::to_string(word(4)) + " MiB, processor time " + std::to_string(word(8)) + " s";
}

}  // namespace Qels
