/*
 * Follows a chunked body through a state machine whose phase, digit count and remaining chunk
 * length last between calls, so the body may be cut at any byte. Scan and Decode both use Run;
 * only Decode passes an output pointer, which makes Run move the chunk data to the front. Once the
 * phase is Done or Bad it stays so, and later calls take no bytes.
 */
#include "httpd/bridge/ResponseChunks.h"

#include "common/HexDigit.h"

#include <algorithm>
#include <cstring>

namespace QelHttpd::Bridge {

namespace {

// A chunk size of more hex digits would not fit 64 bits.
constexpr int kMaxSizeDigits = 15;

}  // namespace

ResponseChunks::Step ResponseChunks::Run(const uint8_t* bytes, size_t size, uint8_t* out) noexcept
{
    if (phase_ == Phase::Done)
        return {State::End, 0, 0};
    if (phase_ == Phase::Bad)
        return {State::Bad, 0, 0};
    size_t i = 0;
    size_t data = 0;
    while (i < size) {
        if (phase_ == Phase::Data) {
            // Takes data in one piece, up to the end of the chunk or of the buffer. This phase is
            // entered only with remaining_ above 0, so take is at least 1 and the loop advances.
            const auto take = static_cast<size_t>(std::min<uint64_t>(remaining_, size - i));
            // Source and target share a buffer and may overlap, hence memmove. A chunk "abc"
            // behind a 3-byte size line moves from offset 3 to 0; data already in its place is not
            // copied.
            if (out && out + data != bytes + i)
                std::memmove(out + data, bytes + i, take);
            data += take;
            i += take;
            remaining_ -= take;
            if (remaining_ == 0)
                phase_ = Phase::DataCr;
            continue;
        }
        const uint8_t c = bytes[i++];
        switch (phase_) {
        case Phase::Size:
            // Each digit shifts the size by four bits: "1a" gives 1, then 26. A 16th digit,
            // leading zeros included, matches no branch and ends in Bad, as does a line without
            // digits.
            if (const int d = QelCommon::HexDigitValue(c); d >= 0 && digits_ < kMaxSizeDigits) {
                remaining_ = (remaining_ << 4) | static_cast<uint64_t>(d);
                ++digits_;
            } else if (digits_ > 0 && (c == ';' || c == ' ' || c == '\t')) {
                phase_ = Phase::Extension;
            } else if (digits_ > 0 && c == '\r') {
                phase_ = Phase::SizeLf;
            } else if (digits_ > 0 && c == '\n') {
                phase_ = remaining_ == 0 ? Phase::TrailerStart : Phase::Data;
            } else {
                phase_ = Phase::Bad;
            }
            break;
        case Phase::Extension:
            // Extensions are passed on, not read: any text up to the line end.
            if (c == '\r')
                phase_ = Phase::SizeLf;
            else if (c == '\n')
                phase_ = remaining_ == 0 ? Phase::TrailerStart : Phase::Data;
            else if (c == 0)
                phase_ = Phase::Bad;
            break;
        case Phase::SizeLf:
            if (c != '\n')
                phase_ = Phase::Bad;
            else
                phase_ = remaining_ == 0 ? Phase::TrailerStart : Phase::Data;
            break;
        case Phase::DataCr:
            if (c == '\r') {
                phase_ = Phase::DataLf;
            } else if (c == '\n') {
                // remaining_ is already 0 here, so only the digit count needs a reset.
                phase_ = Phase::Size;
                digits_ = 0;
            } else {
                phase_ = Phase::Bad;
            }
            break;
        case Phase::DataLf:
            if (c == '\n') {
                phase_ = Phase::Size;
                digits_ = 0;
            } else {
                phase_ = Phase::Bad;
            }
            break;
        case Phase::TrailerStart:
            if (c == '\r')
                phase_ = Phase::LastLf;
            else if (c == '\n')
                phase_ = Phase::Done;
            else if (c == ' ' || c == '\t' || c == ':' || c == 0)
                phase_ = Phase::Bad;  // a trailer field needs a name
            else
                phase_ = Phase::Trailer;
            break;
        case Phase::Trailer:
            if (c == '\r')
                phase_ = Phase::TrailerLf;
            else if (c == '\n')
                phase_ = Phase::TrailerStart;
            else if (c == 0)
                phase_ = Phase::Bad;
            break;
        case Phase::TrailerLf:
            phase_ = c == '\n' ? Phase::TrailerStart : Phase::Bad;
            break;
        case Phase::LastLf:
            phase_ = c == '\n' ? Phase::Done : Phase::Bad;
            break;
        default:
            break;
        }
        // Stops at once, so bytes behind the body are left to the caller.
        if (phase_ == Phase::Done)
            return {State::End, i, data};
        if (phase_ == Phase::Bad)
            return {State::Bad, i, data};
    }
    return {State::NeedMore, size, data};
}

}  // namespace QelHttpd::Bridge
