/*
 * Writes and reads the chunked transfer coding. The encoders share one hexadecimal formatter and
 * one size-line writer. The decoder has two paths: the default one parses whole chunks and holds
 * an unfinished chunk until more input arrives, while the streaming one hands the input to a
 * scanner that keeps its own position. Both end in the same two flags, after which Decode returns
 * nothing until Release is called.
 */
#include "common/HttpChunkedHelper.h"

#include "common/HexDigit.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <stdexcept>
#include <string>

namespace QelCommon {
namespace {

constexpr std::array<uint8_t, 5> kEndChunk{'0', '\r', '\n', '\r', '\n'};

// Digits are produced lowest first and then reversed: 26 yields 'a', '1' and returns "1a". Sixteen
// places hold any 64-bit value, and the do loop makes 0 come out as "0" rather than as an empty
// string.
std::string LowerHex(uint64_t v)
{
    static constexpr char kDigits[] = "0123456789abcdef";
    char buf[16];
    int n = 0;
    do {
        buf[n++] = kDigits[v & 0xF];
        v >>= 4;
    } while (v != 0);
    std::string out;
    out.reserve(static_cast<size_t>(n));
    while (n > 0)
        out.push_back(buf[--n]);
    return out;
}

}  // namespace

std::vector<uint8_t> HttpChunkedHelper::ChunkedEncoding(std::span<const uint8_t> content)
{
    if (content.empty())
        return std::vector<uint8_t>(kEndChunk.begin(), kEndChunk.end());
    std::string h = LowerHex(content.size());
    // The 4 extra bytes are the two CR LF pairs. For 26 bytes the size is 26 + 2 + 4 = 32: the
    // data starts at 4, after "1a" CR LF, and the last pair sits at 30 and 31.
    std::vector<uint8_t> out(content.size() + h.size() + 4);
    int at = PullLengthInfo(out, h);
    std::memcpy(out.data() + at, content.data(), content.size());
    out[out.size() - 2] = '\r';
    out[out.size() - 1] = '\n';
    return out;
}

std::vector<uint8_t> HttpChunkedHelper::ChunkedEncoding(std::span<const uint8_t> contentBytes, int offset, int count)
{
    if (contentBytes.empty() || count == 0)
        return ChunkedEncoding(std::span<const uint8_t>());
    // Added in 64 bits, because offset + count could overflow an int.
    if (offset < 0 || count < 0 || static_cast<int64_t>(offset) + count > static_cast<int64_t>(contentBytes.size()))
        throw std::out_of_range("ChunkedEncoding: range outside the buffer");
    return ChunkedEncoding(contentBytes.subspan(static_cast<size_t>(offset), static_cast<size_t>(count)));
}

std::vector<uint8_t> HttpChunkedHelper::ChunkedEncoding(std::string_view content)
{
    return ChunkedEncoding(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(content.data()), content.size()));
}

std::vector<uint8_t> HttpChunkedHelper::ChunkedEncoding(std::string_view content, TextEncoding encoding)
{
    return ChunkedEncoding(std::span<const uint8_t>(TextCodec::Encode(content, encoding)));
}

// data must not be a view into out: the inserts may reallocate out while data is still being read.
void HttpChunkedHelper::AppendChunk(std::span<const uint8_t> data, std::vector<uint8_t>& out)
{
    if (data.empty())
        return;
    const std::string size = LowerHex(data.size());  // short: no allocation
    out.insert(out.end(), size.begin(), size.end());
    out.push_back('\r');
    out.push_back('\n');
    out.insert(out.end(), data.begin(), data.end());
    out.push_back('\r');
    out.push_back('\n');
}

std::span<const uint8_t> HttpChunkedHelper::CreateEndChunkedData() noexcept
{
    return kEndChunk;
}

std::vector<uint8_t> HttpChunkedHelper::CreateChunkedHandle(uint64_t len)
{
    std::string h = LowerHex(len);
    std::vector<uint8_t> out(h.size() + 2);
    PullLengthInfo(out, h);
    return out;
}

int HttpChunkedHelper::PullLengthInfo(std::span<uint8_t> body, std::string_view strLen)
{
    if (body.size() < strLen.size() + 2)
        throw std::out_of_range("PullLengthInfo: buffer too short");
    std::memcpy(body.data(), strLen.data(), strLen.size());
    body[strLen.size()] = '\r';
    body[strLen.size() + 1] = '\n';
    return static_cast<int>(strLen.size() + 2);
}

int32_t HttpChunkedHelper::HexCharToInt(std::span<const uint8_t> b)
{
    // Each digit moves the earlier ones up four bits, so "1a" gives 26. No digits give 0, and
    // "ffffffff" comes back as -1.
    uint32_t v = 0;
    for (uint8_t c : b) {
        int d = HexDigitValue(c);
        if (d < 0)
            throw std::invalid_argument("HexCharToInt: not a hexadecimal digit");
        v = (v << 4) | static_cast<uint32_t>(d);
    }
    return static_cast<int32_t>(v);
}

bool HttpChunkedHelper::IsEndChunked(std::span<const uint8_t> buffer, int offset, int size) noexcept
{
    if (buffer.size() <= 4 || size <= 4 || offset < 0 ||
        static_cast<int64_t>(offset) + size > static_cast<int64_t>(buffer.size()))
        return false;
    const int64_t end = static_cast<int64_t>(offset) + size;
    if (buffer[end - 1] != '\n' || buffer[end - 2] != '\r')
        return false;
    // The candidate "0" moves back from 5 bytes before the end, at most 24 places and never before
    // offset. With size 5 there is one candidate, offset itself.
    const int64_t positions = std::min<int64_t>(size - 4, 24);
    for (int64_t k = 0; k < positions; ++k) {
        int64_t z = end - 5 - k;
        if (buffer[z] != '0' || buffer[z + 1] != '\r' || buffer[z + 2] != '\n')
            continue;
        // The "0" must be a whole size line, not the last digit of a longer one. In "10" CR LF CR
        // LF the zero sits at offset + 1 and follows '1', so the answer is false. The match
        // nearest the end decides; the search does not go on past it.
        if (z > offset + 1)
            return buffer[z - 2] == '\r' && buffer[z - 1] == '\n';
        if (z <= offset)
            return true;
        return buffer[z - 1] == '\n';
    }
    return false;
}

// ---- decoder ----

HttpChunkedHelper::Decoder::Step HttpChunkedHelper::Decoder::RealDecode(std::span<const uint8_t> data, int offset, int size)
{
    if (offset < 0 || size < 0 || static_cast<int64_t>(offset) + size > static_cast<int64_t>(data.size()))
        throw std::out_of_range("RealDeocde: range outside the buffer");
    auto in = data.subspan(static_cast<size_t>(offset), static_cast<size_t>(size));
    Step step;
    auto bad = [&] {
        BadFormat = true;
        step.Status = kBadFormat;
        return step;
    };

    // The size line: 1 to 8 hexadecimal digits, CR LF.
    size_t lineEnd = 0;
    uint64_t chunk = 0;
    for (size_t i = 0;; ++i) {
        if (i == in.size())
            return step;  // need more
        uint8_t c = in[i];
        if (c == '\r') {
            if (i == 0)
                return bad();
            lineEnd = i;
            break;
        }
        int d = HexDigitValue(c);
        // The index equals 8 at a ninth digit. The limit keeps chunk below 2^32, so the 64-bit
        // sums below cannot wrap.
        if (d < 0 || i == kMaxSizeDigits)
            return bad();
        chunk = (chunk << 4) | static_cast<uint64_t>(d);
    }
    if (lineEnd + 1 == in.size())
        return step;
    if (in[lineEnd + 1] != '\n')
        return bad();

    const uint64_t dataAt = lineEnd + 2;
    // For "5" CR LF "hello" CR LF, dataAt is 3 and total is 3 + 5 + 2 = 10. The closing chunk
    // takes the same path with chunk 0 and total 5.
    const uint64_t total = dataAt + chunk + 2;
    // Nothing is consumed for a partial chunk, so the caller must present it again from its size
    // line.
    if (in.size() < total)
        return step;
    if (in[dataAt + chunk] != '\r' || in[dataAt + chunk + 1] != '\n')
        return bad();  // also refuses trailers after the last chunk
    step.Consumed = static_cast<size_t>(total);
    if (chunk == 0) {
        IsComplete = true;
        step.Status = kLastChunk;
        return step;
    }
    step.Status = kChunkData;
    step.Payload = in.subspan(static_cast<size_t>(dataAt), static_cast<size_t>(chunk));
    return step;
}

std::vector<uint8_t> HttpChunkedHelper::Decoder::Decode(std::span<const uint8_t> data)
{
    if (IsComplete || BadFormat)
        return {};
    if (streaming_)
        return DecodeStreaming(data);
    // The closing chunk is the shortest at 5 bytes, so less input cannot complete anything and is
    // only stored. A format error in it shows up once enough bytes have gathered.
    if (_lastBytes.size() + data.size() < 5) {
        _lastBytes.insert(_lastBytes.end(), data.begin(), data.end());
        return {};
    }
    if (_lastBytes.empty())
        return DecodeFrom(data);
    // DecodeFrom may assign to _lastBytes while reading its input, so the held bytes move to a
    // buffer of their own. The clear gives the moved-from vector a known state.
    std::vector<uint8_t> joined = std::move(_lastBytes);
    _lastBytes.clear();
    joined.insert(joined.end(), data.begin(), data.end());
    return DecodeFrom(joined);
}

std::vector<uint8_t> HttpChunkedHelper::Decoder::Decode(std::span<const uint8_t> data, int offset, int size)
{
    if (offset < 0 || size < 0 || static_cast<int64_t>(offset) + size > static_cast<int64_t>(data.size()))
        throw std::out_of_range("Decode: range outside the buffer");
    return Decode(data.subspan(static_cast<size_t>(offset), static_cast<size_t>(size)));
}

std::vector<uint8_t> HttpChunkedHelper::Decoder::DecodeFrom(std::span<const uint8_t> work)
{
    std::vector<uint8_t> result;
    size_t pos = 0;
    while (pos < work.size()) {
        Step step = RealDecode(work, static_cast<int>(pos), static_cast<int>(work.size() - pos));
        switch (step.Status) {
        case kChunkData:
            result.insert(result.end(), step.Payload.begin(), step.Payload.end());
            pos += step.Consumed;
            break;
        case kLastChunk:
            // The held bytes never contain a complete body, so whatever follows the end came from
            // this call's input, even when the two were joined.
            bytesAfterEnd_ = work.size() - pos - step.Consumed;
            return result;
        case kBadFormat:
            // Payload from earlier chunks of the same call is dropped with the bad one.
            return {};
        default:
            // Keeps only the unfinished chunk; finished ones are already in result.
            _lastBytes.assign(work.begin() + static_cast<std::ptrdiff_t>(pos), work.end());
            return result;
        }
    }
    return result;
}

std::vector<uint8_t> HttpChunkedHelper::Decoder::DecodeStreaming(std::span<const uint8_t> data)
{
    std::vector<uint8_t> result;
    const auto fed = scanner_.Feed(data, &result);
    switch (fed.Status) {
    case ChunkedBodyScanner::State::End:
        IsComplete = true;
        // EndOffset counts from the start of this call's data, so the difference is what follows
        // the body.
        bytesAfterEnd_ = data.size() - fed.EndOffset;
        return result;
    case ChunkedBodyScanner::State::BadFormat:
        BadFormat = true;
        return {};
    case ChunkedBodyScanner::State::NeedMore:
        break;
    }
    return result;
}

void HttpChunkedHelper::Decoder::Release()
{
    // The scanner has to be reset along with the flags, or a streaming decoder would resume in the
    // old body. The streaming choice itself is kept.
    scanner_.Reset();
    _lastBytes.clear();
    _lastBytes.shrink_to_fit();
    BadFormat = false;
    IsComplete = false;
    bytesAfterEnd_ = 0;
}

}  // namespace QelCommon
