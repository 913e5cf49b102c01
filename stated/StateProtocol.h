// The session-state service's wire format, spoken over its unix stream
// socket. Every message, both ways, is one frame: a 4-byte big-endian length
// of the bytes that follow, then those bytes. A whole frame, length included,
// is at most kMaxFrame (64 KiB) bytes.
//
// Request body:  op (1 byte) | key length (2 bytes, big-endian) | key | value
//   op 1, set:    stores the value (the rest of the body, may be empty)
//                 under the key and starts its time-out anew
//   op 2, get:    answers the value and starts its time-out anew
//   op 3, remove: drops the item
//   Keys are 1 to 65535 bytes; get and remove carry nothing after the key.
// Answer body:   status (1 byte) | value (get only)
//   status 0: done (set stored it, get found it, remove dropped it)
//   status 1: no such item (get, remove)
//   status 2: full (set only): the item would take the store past its byte
//             limit, or memory ran out while storing it; nothing was stored
//             and an earlier value under the key is kept
//
// Requests on one connection are answered in order; a client may send
// several before reading. Anything else - a length below 3 or beyond the
// frame limit, an unknown op, an empty key or one that runs past the body,
// bytes after the key of a get or remove - is a broken frame: the service
// sends the answers to the frames before it, then closes that connection
// without answering it or anything after it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace QelState {

inline constexpr std::size_t kFrameHeader = 4;
inline constexpr std::size_t kMaxFrame = 64 * 1024;
// op and key length.
inline constexpr std::size_t kRequestHead = 3;

enum class Op : uint8_t { Set = 1, Get = 2, Remove = 3 };
enum class Status : uint8_t { Done = 0, NotFound = 1, Full = 2 };

// One parsed request; key and value point into the reader's buffer and stay
// valid until the reader is used again.
struct Request {
    Op op = Op::Get;
    std::string_view key;
    std::span<const uint8_t> value;
};

// Collects received bytes and cuts them into requests. The buffer grows
// with the frame being read, up to one frame.
class FrameReader {
public:
    enum class Result { NeedMore, Ready, Broken };

    // Where the next received bytes go. It may be empty while the buffer
    // holds whole frames that Next has not taken yet.
    std::span<uint8_t> Space();
    // n bytes were written at the start of Space().
    void Commit(std::size_t n);
    // The next whole request; Broken stays Broken.
    Result Next(Request& request);
    // Bytes received and not yet taken by Next.
    std::size_t Pending() const noexcept { return _end - _begin; }

private:
    std::vector<uint8_t> _buffer;
    std::size_t _begin = 0;
    std::size_t _end = 0;
    bool _broken = false;
};

// Appends one answer frame to out.
void AppendAnswer(std::vector<uint8_t>& out, Status status, std::span<const uint8_t> value = {});
// Appends one request frame to out (what a client sends); false, with
// nothing appended, when it would not fit in a frame or the key is empty.
bool AppendRequest(std::vector<uint8_t>& out, Op op, std::string_view key, std::span<const uint8_t> value = {});

}  // namespace QelState
