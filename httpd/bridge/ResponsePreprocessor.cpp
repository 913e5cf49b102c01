/*
 * Walks one upstream response through a state machine: Parse reads heads until a final one, or an
 * accepted 101, settles how the body is delimited, and from then on hands the bytes to Body until
 * the mode is Done or Cut. The choices made at that head (keepAlive_, chunkedOut_, keepTrailer_)
 * are read again by HowToRender, so a head is rendered after the Parse that returned it and before
 * the next one. The spans in a Result point into the caller's buffer.
 */
#include "httpd/bridge/ResponsePreprocessor.h"

#include <algorithm>

namespace QelHttpd::Bridge {

ResponsePreprocessor::ResponsePreprocessor(std::unique_ptr<Log::AccessLogInfo> record, bool upgradeRequested,
                                           bool keepAlive, bool headRequest) noexcept
    : record_(std::move(record)),
      upgradeRequested_(upgradeRequested),
      keepAlive_(keepAlive),
      headRequest_(headRequest)
{
}

ResponsePreprocessor::~ResponsePreprocessor() { Log::AccessLogInfo::Recycle(std::move(record_)); }

// Sets status_ even when there is no record. ParseHead calls this only on paths that leave
// Mode::Head for good, which is why the record is written once.
void ResponsePreprocessor::Log(int status)
{
    status_ = status;
    if (!record_)
        return;
    record_->Status = status;
    record_->Output();
}

// Each refusal comes before Log and leaves mode_ at Head, so Status() stays 0 and FinalHeadSeen()
// false.
ResponsePreprocessor::Result ResponsePreprocessor::Refuse(std::string_view problem)
{
    problem_ = problem;
    keepAlive_ = false;
    return {Refused, 0, 0, {}};
}

ResponsePreprocessor::Result ResponsePreprocessor::Parse(std::span<uint8_t> pending)
{
    switch (mode_) {
    case Mode::Head:
        return ParseHead(pending);
    case Mode::Done:
        return {Complete, 0, 0, {}};
    case Mode::Cut:
        return {Cut, 0, 0, {}};
    default:
        return Body(pending);
    }
}

ResponsePreprocessor::Result ResponsePreprocessor::ParseHead(std::span<uint8_t> pending)
{
    // The read is capped, so a head that is complete but too long counts as unfinished: with 31000
    // bytes pending and no end in the first 30720, the outcome is NeedMore and the size test below
    // refuses it instead of waiting for more.
    switch (head_.Read(pending.first(std::min(pending.size(), kMaxHeadBytes)))) {
    case ResponseHead::Outcome::Bad:
        return Refuse(head_.Problem());
    case ResponseHead::Outcome::NeedMore:
        if (pending.size() >= kMaxHeadBytes)
            return Refuse("the response head does not end within 30720 bytes");
        return {NeedMore, 0, 0, {}};
    case ResponseHead::Outcome::Whole:
        break;
    }
    const size_t length = head_.Length();
    const int status = head_.Status();
    if (status == 101) {
        if (!upgradeRequested_)
            return Refuse("a 101 answers a request that asked for no upgrade");
        Log(101);
        keepAlive_ = false;
        mode_ = Mode::Tunnel;
        // Bytes behind the 101 head already belong to the new protocol, so they are consumed and
        // forwarded in the same step.
        return {Forward, pending.size(), length, pending.subspan(length)};
    }
    // mode_ stays Head here, so the next Parse reads another head right behind this one.
    if (status < 200) {
        // Interim: the response's own head follows. An HTTP/1.0 client
        // knows no interim heads.
        return {Forward, length, clientHttp11_ ? length : 0, {}};
    }

    const bool noBody = headRequest_ || status == 204 || status == 304;
    // The relay decodes no coding: any list but chunked alone would reach
    // the client as codings it never asked for, or (chunks taken out for an
    // HTTP/1.0 client) as coded bytes taken for the entity. A 204 loses the
    // field anyway.
    if (status != 204 && head_.HasTransferEncoding() && !head_.OnlyChunked())
        return Refuse("the transfer codings are not chunked alone");
    Log(status);
    // keepAlive_ can only be lowered here, never raised. Without a Connection line the upstream's
    // version decides: HTTP/1.1 keeps, HTTP/1.0 closes.
    if (head_.HasConnection())
        keepAlive_ = keepAlive_ && !head_.ConnectionClose();
    else
        keepAlive_ = keepAlive_ && head_.Http11();
    if (noBody) {
        mode_ = Mode::Done;
        return {Complete, length, length, {}};
    }
    // Tested before Content-Length, so the chunks decide the end wherever both fields get this
    // far.
    if (head_.HasTransferEncoding()) {
        if (clientHttp11_) {
            mode_ = Mode::Chunked;
            keepTrailer_ = true;
        } else {
            // The data alone, ended by the close.
            mode_ = Mode::Dechunk;
            keepAlive_ = false;
            closeDelimitedOut_ = true;
        }
    } else if (head_.ContentLength() >= 0) {
        remaining_ = head_.ContentLength();
        contentLength_ = remaining_;
        mode_ = Mode::Length;
    } else {
        mode_ = Mode::UntilClose;
        keepAlive_ = false;
        chunkedOut_ = clientHttp11_;
        closeDelimitedOut_ = !clientHttp11_;
    }
    // Body bytes that came with the head are handled at once; with Content-Length: 0 the response
    // completes here. For a 200-byte head, Content-Length: 50 and 80 bytes behind it, Body takes
    // 50 and the result is Complete with 250 consumed.
    Result body = Body(pending.subspan(length));
    if (body.Status == Cut)
        body = {Forward, 0, 0, {}};  // the head goes; the next call reports the cut
    return {body.Status, length + body.Consumed, length, body.Body};
}

ResponsePreprocessor::Result ResponsePreprocessor::Body(std::span<uint8_t> body)
{
    switch (mode_) {
    case Mode::Length: {
        // The smaller of what is owed and what is there, so the cast back to size_t loses nothing
        // and no byte beyond the response is taken.
        const auto take = static_cast<size_t>(std::min<int64_t>(remaining_, static_cast<int64_t>(body.size())));
        remaining_ -= static_cast<int64_t>(take);
        if (remaining_ > 0)
            return {Forward, take, 0, body.first(take)};
        mode_ = Mode::Done;
        return {Complete, take, 0, body.first(take)};
    }
    case Mode::Chunked:
    case Mode::Dechunk: {
        const bool decode = mode_ == Mode::Dechunk;
        // Scan leaves the chunks as they lie and they go out with their syntax. Decode leaves the
        // bare data at the front of body, so Data bytes go out while Consumed also covers the
        // syntax removed.
        const auto step = decode ? chunks_.Decode(body) : chunks_.Scan(body);
        const auto out = decode ? body.first(step.Data) : body.first(step.Consumed);
        switch (step.Status) {
        case ResponseChunks::State::End:
            mode_ = Mode::Done;
            return {Complete, step.Consumed, 0, out};
        case ResponseChunks::State::Bad:
            mode_ = Mode::Cut;
            return {Cut, 0, 0, {}};
        case ResponseChunks::State::NeedMore:
            break;
        }
        return {Forward, step.Consumed, 0, out};
    }
    case Mode::Done:
        return {Complete, 0, 0, {}};
    case Mode::Cut:
        return {Cut, 0, 0, {}};
    // UntilClose and Tunnel: everything passes, and no byte count ends them.
    default:
        return {Forward, body.size(), 0, body};
    }
}

ResponseHead::Rendering ResponsePreprocessor::HowToRender(bool close) const noexcept
{
    ResponseHead::Rendering how;
    how.Switching = mode_ == Mode::Tunnel;
    how.Interim = mode_ == Mode::Head;
    how.Close = close || !keepAlive_;
    how.KeepAliveLine = !how.Close && !clientHttp11_;
    how.DropTransferEncoding = !clientHttp11_;
    how.KeepTrailer = keepTrailer_;
    how.AddChunked = chunkedOut_;
    // No 1xx or 204 carries a length or a coding; a 304 keeps what it has,
    // the framing of the answer it stands for.
    how.DropFraming = head_.Status() < 200 || head_.Status() == 204;
    return how;
}

void ResponsePreprocessor::RenderHead(std::span<const uint8_t> head, bool close, std::vector<uint8_t>& out) const
{
    head_.Render(head, HowToRender(close), out);
}

size_t ResponsePreprocessor::RenderHeadInto(std::span<const uint8_t> head, bool close, std::span<uint8_t> room) const
{
    return head_.RenderInto(head, HowToRender(close), room);
}

bool ResponsePreprocessor::HeadGoesAsIs(std::span<const uint8_t> head, bool close) const
{
    return head_.RendersAsIs(head, HowToRender(close));
}

}  // namespace QelHttpd::Bridge
