/*
 * Turns a responder's STDOUT bytes into the bytes the client receives, without sending them
 * itself. Write gathers input in pending_ until ProduceHead finds a whole head; from then on Body
 * frames each piece as framing_ says and counts down remaining_. Finish closes a body that ended
 * in order, while Canned puts a fixed answer in place of a response that has no head yet. All of
 * them append to output_, which the caller sends and then clears.
 */
#include "httpd/fastcgi/FastCgiResponseSender.h"

#include "common/HttpChunkedHelper.h"
#include "httpd/connection/CannedAnswer.h"
#include "httpd/connection/HttpdHttpHandles.h"

#include <algorithm>

namespace QelHttpd::FastCgi {

FastCgiResponseSender::FastCgiResponseSender(std::string method, std::string protocol, bool keepAlive)
    : method_(std::move(method)), protocol_(std::move(protocol)), keepAlive_(keepAlive)
{
}

int FastCgiResponseSender::Result() const noexcept
{
    // Canned leaves -2 in remaining_, so every Write after a refused head reports the response as
    // abandoned.
    if (failed_ || remaining_ < -1)
        return -2;
    return remaining_ == 0 ? 0 : -1;
}

int FastCgiResponseSender::Write(std::span<const uint8_t> data)
{
    if (failed_)
        return -2;
    if (data.empty())
        return Result();
    if (headSent_) {
        Body(data);
        return Result();
    }
    pending_.insert(pending_.end(), data.begin(), data.end());
    ProduceHead();
    if (!headSent_)
        return -1;
    // The swap gives the buffer's memory back, which clear() would keep. It must wait until
    // ProduceHead returns, since the first body bytes are read out of pending_.
    std::vector<uint8_t>().swap(pending_);
    return Result();
}

void FastCgiResponseSender::ProduceHead()
{
    const std::size_t size = FastCgiResponseHead::HeadSize(pending_);
    if (size == 0) {
        if (pending_.size() >= FastCgiResponseHead::kMaxPending) {
            Canned(Httpd::HttpdHttpHandles::Error502(), 502);
        }
        return;
    }
    const std::span<const uint8_t> all(pending_);
    ResponseHead head = FastCgiResponseHead::Convert(all.first(size), method_, protocol_, keepAlive_);
    if (!head.Valid) {
        Canned(Httpd::HttpdHttpHandles::Error502(), 502);
        return;
    }
    headSent_ = true;
    keepAlive_ = head.KeepAlive;
    framing_ = head.Framing;
    if (head.StatusGiven)
        logStatus_ = head.Status;
    // With a declared length of 10 and 4 body bytes behind the head, remaining_ starts at 10 and
    // Body leaves it at 6.
    remaining_ = framing_ == BodyFraming::Length ? head.Length : framing_ == BodyFraming::None ? 0 : -1;
    output_.insert(output_.end(), head.Text.begin(), head.Text.end());
    Body(all.subspan(size));
}

void FastCgiResponseSender::Body(std::span<const uint8_t> data)
{
    // In chunked coding a chunk of size zero ends the body, so empty input must not become a
    // chunk.
    if (data.empty())
        return;
    switch (framing_) {
    case BodyFraming::None:
        return;
    case BodyFraming::Length: {
        // With 10 bytes left and 12 arriving, 10 are copied and remaining_ becomes 0.
        const auto count = static_cast<std::size_t>(std::min<int64_t>(remaining_, int64_t(data.size())));
        output_.insert(output_.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(count));
        remaining_ -= static_cast<int64_t>(count);
        // Bytes beyond the declared length are dropped; the connection
        // then closes, as the responder and the head disagree.
        if (count < data.size())
            keepAlive_ = false;
        return;
    }
    case BodyFraming::Chunked: {
        const auto size = QelCommon::HttpChunkedHelper::CreateChunkedHandle(data.size());
        output_.insert(output_.end(), size.begin(), size.end());
        output_.insert(output_.end(), data.begin(), data.end());
        output_.push_back('\r');
        output_.push_back('\n');
        return;
    }
    case BodyFraming::UntilClose:
        output_.insert(output_.end(), data.begin(), data.end());
        return;
    }
}

void FastCgiResponseSender::Finish()
{
    if (failed_)
        return;
    if (!headSent_) {
        Canned(Httpd::HttpdHttpHandles::Error502(), 502);
        return;
    }
    if (framing_ == BodyFraming::Chunked) {
        const auto end = QelCommon::HttpChunkedHelper::CreateEndChunkedData();
        output_.insert(output_.end(), end.begin(), end.end());
    } else if (framing_ == BodyFraming::Length && remaining_ > 0) {
        // The client still waits for the missing bytes and would take the next response on this
        // connection as the rest of this body.
        keepAlive_ = false;
    }
}

void FastCgiResponseSender::Canned(std::span<const uint8_t> answer, int status)
{
    // Once a head is out, a second one would land inside the body.
    if (headSent_ || failed_)
        return;
    std::vector<uint8_t>().swap(pending_);
    answer = answer.first(AnswerSize(method_, answer));
    output_.insert(output_.end(), answer.begin(), answer.end());
    headSent_ = true;
    keepAlive_ = false;
    framing_ = BodyFraming::None;
    remaining_ = -2;
    logStatus_ = status;
}

}  // namespace QelHttpd::FastCgi
