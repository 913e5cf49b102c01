/*
 * Cuts a received byte stream into requests and builds the frames sent either way. A caller takes
 * Space, receives into it, reports the count to Commit, then calls Next until it stops returning
 * Ready. The unread bytes lie from _begin to _end: Commit advances _end, Next advances _begin, and
 * Space shifts them back to the front. That shift overwrites what earlier requests point to, so
 * finish with them before calling Space again.
 */
#include "stated/StateProtocol.h"

#include <algorithm>
#include <cstring>

namespace QelState {

namespace {

// Room asked for before the frame's length is known.
constexpr std::size_t kFirstRead = 4096;

uint32_t ReadBe32(const uint8_t* p)
{
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

void AppendBe32(std::vector<uint8_t>& out, std::size_t value)
{
    out.push_back(static_cast<uint8_t>(value >> 24));
    out.push_back(static_cast<uint8_t>(value >> 16));
    out.push_back(static_cast<uint8_t>(value >> 8));
    out.push_back(static_cast<uint8_t>(value));
}

}  // namespace

std::span<uint8_t> FrameReader::Space()
{
    if (_begin > 0) {
        std::memmove(_buffer.data(), _buffer.data() + _begin, _end - _begin);
        _end -= _begin;
        _begin = 0;
    }
    // Enough for the frame under way (once its length is known), never
    // more than one frame.
    std::size_t want = kFirstRead;
    if (_end >= kFrameHeader)
        want = std::min<std::size_t>(kFrameHeader + ReadBe32(_buffer.data()), kMaxFrame);
    // The bytes held may go beyond the first frame: with 4096 held and a first frame of 14, want
    // rises from 14 to 4096. This keeps subspan(_end) in range, though the span may be empty.
    want = std::max(want, _end);
    if (_buffer.size() < want)
        _buffer.resize(want);
    return std::span(_buffer).subspan(_end);
}

void FrameReader::Commit(std::size_t n) { _end = std::min(_end + n, _buffer.size()); }

FrameReader::Result FrameReader::Next(Request& request)
{
    if (_broken)
        return Result::Broken;
    const std::size_t have = _end - _begin;
    if (have < kFrameHeader)
        return Result::NeedMore;
    const uint8_t* frame = _buffer.data() + _begin;
    const std::size_t length = ReadBe32(frame);
    // Judged from the header alone, so an impossible length is refused before its body arrives.
    // The lower bound also guarantees that body[0] to body[2] exist.
    if (length < kRequestHead || length > kMaxFrame - kFrameHeader) {
        _broken = true;
        return Result::Broken;
    }
    if (have < kFrameHeader + length)
        return Result::NeedMore;

    const uint8_t* body = frame + kFrameHeader;
    const uint8_t op = body[0];
    const std::size_t keyLength = (std::size_t{body[1]} << 8) | body[2];
    const std::size_t valueAt = kRequestHead + keyLength;
    const bool known = op == static_cast<uint8_t>(Op::Set) || op == static_cast<uint8_t>(Op::Get) ||
                       op == static_cast<uint8_t>(Op::Remove);
    // A set with key "ab" and a 5-byte value has length 10 and valueAt 5, leaving 5 value bytes. A
    // valueAt beyond length must be refused here, or length - valueAt would wrap to a huge size.
    if (!known || keyLength == 0 || valueAt > length ||
        (op != static_cast<uint8_t>(Op::Set) && valueAt != length)) {
        _broken = true;
        return Result::Broken;
    }
    request.op = static_cast<Op>(op);
    request.key = std::string_view(reinterpret_cast<const char*>(body + kRequestHead), keyLength);
    request.value = std::span(body + valueAt, length - valueAt);
    // Only the offset moves; the bytes stay put, so the views just handed out remain readable.
    _begin += kFrameHeader + length;
    return Result::Ready;
}

void AppendAnswer(std::vector<uint8_t>& out, Status status, std::span<const uint8_t> value)
{
    AppendBe32(out, 1 + value.size());
    out.push_back(static_cast<uint8_t>(status));
    out.insert(out.end(), value.begin(), value.end());
}

bool AppendRequest(std::vector<uint8_t>& out, Op op, std::string_view key, std::span<const uint8_t> value)
{
    const std::size_t length = kRequestHead + key.size() + value.size();
    // Header and request head take 7 bytes, so key and value share at most 65529. Checking before
    // the first append leaves out untouched on refusal.
    if (key.empty() || key.size() > 0xFFFF || kFrameHeader + length > kMaxFrame)
        return false;
    AppendBe32(out, length);
    out.push_back(static_cast<uint8_t>(op));
    out.push_back(static_cast<uint8_t>(key.size() >> 8));
    out.push_back(static_cast<uint8_t>(key.size()));
    out.insert(out.end(), key.begin(), key.end());
    out.insert(out.end(), value.begin(), value.end());
    return true;
}

}  // namespace QelState
