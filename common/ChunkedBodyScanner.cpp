/*
 * Walks the body as a state machine whose phase and counters survive between calls, so a buffer
 * may end at any byte. Chunk data is skipped in blocks, while the size lines and line ends go byte
 * by byte. A zero size leads to the closing empty line and Done; an unexpected byte leads to Bad,
 * which lasts until Reset.
 */
#include "common/ChunkedBodyScanner.h"

#include <algorithm>

#include "common/HexDigit.h"
#include "common/HttpChunkedHelper.h"

namespace QelCommon {

ChunkedBodyScanner::Result ChunkedBodyScanner::Feed(std::span<const uint8_t> buffer, std::vector<uint8_t>* payload)
{
    if (phase_ == Phase::Done)
        return {State::End, 0};
    size_t i = 0;
    while (i < buffer.size() && phase_ != Phase::Bad) {
        if (phase_ == Phase::Data) {
            // Takes no more than this buffer holds; the rest of the chunk stays in remaining_ for
            // the next call.
            uint64_t take = std::min<uint64_t>(remaining_, buffer.size() - i);
            if (payload)
                payload->insert(payload->end(), buffer.begin() + static_cast<std::ptrdiff_t>(i),
                                buffer.begin() + static_cast<std::ptrdiff_t>(i + take));
            i += static_cast<size_t>(take);
            remaining_ -= take;
            if (remaining_ == 0)
                phase_ = Phase::DataCr;
            continue;
        }
        uint8_t c = buffer[i++];
        switch (phase_) {
        case Phase::SizeDigits:
            // A size needs at least one digit and nothing but digits before the CR, so chunk
            // extensions are refused. "1a" gives 1, then 1 * 16 + 10 = 26.
            if (c == '\r' && digits_ > 0) {
                phase_ = Phase::SizeLf;
            } else if (int d = HexDigitValue(c); d >= 0 && digits_ < HttpChunkedHelper::kMaxSizeDigits) {
                chunkSize_ = (chunkSize_ << 4) | static_cast<uint64_t>(d);
                ++digits_;
            } else {
                phase_ = Phase::Bad;
            }
            break;
        case Phase::SizeLf:
            if (c != '\n')
                phase_ = Phase::Bad;
            else if (chunkSize_ == 0)
                phase_ = Phase::LastCr;
            else {
                remaining_ = chunkSize_;
                phase_ = Phase::Data;
            }
            break;
        case Phase::DataCr:
            phase_ = c == '\r' ? Phase::DataLf : Phase::Bad;
            break;
        case Phase::DataLf:
            if (c == '\n') {
                phase_ = Phase::SizeDigits;
                digits_ = 0;
                chunkSize_ = 0;
            } else {
                phase_ = Phase::Bad;
            }
            break;
        // Only an empty line may follow the zero size, so trailer fields are refused.
        case Phase::LastCr:
            phase_ = c == '\r' ? Phase::LastLf : Phase::Bad;
            break;
        case Phase::LastLf:
            if (c != '\n') {
                phase_ = Phase::Bad;
                break;
            }
            phase_ = Phase::Done;
            // Bytes from i on are not part of the body and stay uncounted.
            // "5\r\nhello\r\n0\r\n\r\n" split after 10 bytes gives NeedMore, then End at 5, with a
            // BodyLength of 15.
            consumed_ += i;
            return {State::End, i};
        default:
            break;
        }
    }
    // The failing buffer is not counted, but chunk data already appended to payload stays there.
    if (phase_ == Phase::Bad)
        return {State::BadFormat, 0};
    consumed_ += buffer.size();
    return {State::NeedMore, 0};
}

}  // namespace QelCommon
