// The HTTP/1.1 chunked transfer coding: encoding one chunk, the closing
// chunk, the tail test for the end of a body and an incremental decoder.
//
// The decoder's syntax is strict: a size line is 1 to 8 hexadecimal digits
// and CR LF (no extensions), the data is followed by exactly CR LF, and the
// last chunk "0" CR LF is followed by CR LF (no trailers). Anything else is
// a format error. ChunkedBodyScanner follows the same syntax to find where
// a body ends without holding its bytes.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "common/ChunkedBodyScanner.h"
#include "common/TextEncoding.h"

namespace QelCommon {

class HttpChunkedHelper {
public:
    // Longest chunk-size line: 8 hexadecimal digits.
    static constexpr int kMaxSizeDigits = 8;

    // One chunk around the bytes; empty input gives the closing chunk.
    static std::vector<uint8_t> ChunkedEncoding(std::span<const uint8_t> content);
    // One chunk around [offset, offset + count); throws std::out_of_range
    // when the range does not fit.
    static std::vector<uint8_t> ChunkedEncoding(std::span<const uint8_t> contentBytes, int offset, int count);
    // The text's UTF-8 (or given encoding) bytes as one chunk.
    static std::vector<uint8_t> ChunkedEncoding(std::string_view content);
    static std::vector<uint8_t> ChunkedEncoding(std::string_view content, TextEncoding encoding);
    // Appends one chunk around data to out (nothing for empty data: an
    // empty chunk would end the body).
    static void AppendChunk(std::span<const uint8_t> data, std::vector<uint8_t>& out);
    // "0" CR LF CR LF, one shared constant.
    static std::span<const uint8_t> CreateEndChunkedData() noexcept;
    // The size line alone: lower-case hexadecimal, CR LF.
    static std::vector<uint8_t> CreateChunkedHandle(uint64_t len);
    // Writes strLen and CR LF at the start of body; returns the bytes
    // written. Throws std::out_of_range when body is too short.
    static int PullLengthInfo(std::span<uint8_t> body, std::string_view strLen);
    // Hexadecimal digits, most significant first, in 32 bits; throws
    // std::invalid_argument on any other byte.
    static int32_t HexCharToInt(std::span<const uint8_t> b);
    // Whether [offset, offset + size) looks like the tail of a chunked body
    // ("0" CR LF at a line start near the end, then CR LF). It does not parse
    // the chunks: data ending in CR LF "0" CR LF CR LF also passes. Use
    // ChunkedBodyScanner where the end of the body matters.
    static bool IsEndChunked(std::span<const uint8_t> buffer, int offset, int size) noexcept;

    class Decoder;
};

class HttpChunkedHelper::Decoder {
public:
    static constexpr int kChunkData = 0;
    static constexpr int kBadFormat = 1;
    static constexpr int kNeedMore = 2;
    static constexpr int kLastChunk = 3;

    struct Step {
        int Status = kNeedMore;
        std::span<const uint8_t> Payload;  // a view into the step's input
        size_t Consumed = 0;
    };

    Decoder() = default;
    // A streaming decoder hands out chunk data as it arrives instead of
    // whole chunks, so a chunk of any size passes in pieces and nothing
    // but counters is held between calls.
    explicit Decoder(bool streaming) : streaming_(streaming) {}

    // The payload of every chunk this call completed (streaming: every
    // data byte of this call), in order; empty when there was none, after
    // the last chunk, or on a format error.
    std::vector<uint8_t> Decode(std::span<const uint8_t> data);
    // The same over [offset, offset + size); throws std::out_of_range when
    // the range does not fit.
    std::vector<uint8_t> Decode(std::span<const uint8_t> data, int offset, int size);
    // One decoding step at offset; sets BadFormat or IsComplete.
    Step RealDecode(std::span<const uint8_t> data, int offset, int size);
    // Forgets held bytes and both flags, ready for a new body.
    void Release();

    // Input held back for the next call (callers cap it at their body limit).
    size_t HeldSize() const noexcept { return _lastBytes.size(); }
    // In the call that completed the body: how many of its input bytes
    // followed the last chunk (they belong to whatever comes next).
    size_t BytesAfterEnd() const noexcept { return bytesAfterEnd_; }

    bool BadFormat = false;
    bool IsComplete = false;

private:
    std::vector<uint8_t> DecodeFrom(std::span<const uint8_t> work);
    std::vector<uint8_t> DecodeStreaming(std::span<const uint8_t> data);

    bool streaming_ = false;
    ChunkedBodyScanner scanner_;

    std::vector<uint8_t> _lastBytes;
    size_t bytesAfterEnd_ = 0;
};

}  // namespace QelCommon
