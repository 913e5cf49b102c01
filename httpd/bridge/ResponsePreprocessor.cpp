#include "httpd/bridge/ResponsePreprocessor.h"

#include "common/QelFuncsBytes.h"
#include "common/RequestHttpHeader.h"
#include "httpd/base/HttpdText.h"
#include "httpd/bridge/BridgeCommon.h"

#include <algorithm>
#include <charconv>
#include <string_view>

namespace QelHttpd::Bridge {

namespace {

bool ContainsNoCase(std::string_view text, std::string_view what)
{
    return HttpdText::ToLower(text).find(what) != std::string::npos;
}

// "chunked" is the last coding of the list.
bool LastCodingIsChunked(std::string_view value)
{
    const size_t comma = value.rfind(',');
    const std::string_view last = HttpdText::Trim(comma == std::string_view::npos ? value : value.substr(comma + 1));
    return HttpdText::EqualsNoCase(last, "chunked");
}

// Digits only; none when it is anything else or does not fit.
std::optional<int64_t> ParseLength(std::string_view value)
{
    value = HttpdText::Trim(value);
    if (value.empty() || !std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    int64_t n = 0;
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
    if (ec != std::errc() || end != value.data() + value.size())
        return std::nullopt;
    return n;
}

}  // namespace

ResponsePreprocessor::ResponsePreprocessor(std::unique_ptr<Log::AccessLogInfo> record, bool upgradeRequested,
                                           bool keepAlive, bool headRequest) noexcept
    : record_(std::move(record)),
      upgradeRequested_(upgradeRequested),
      keepAlive_(keepAlive),
      headRequest_(headRequest)
{
}

void ResponsePreprocessor::Log(int status)
{
    status_ = status;
    if (!record_)
        return;
    record_->Status = status;
    record_->Output();
}

ResponsePreprocessor::Result ResponsePreprocessor::Raw(size_t size)
{
    mode_ = Mode::UntilClose;
    keepAlive_ = false;
    return {Forward, size};
}

ResponsePreprocessor::Result ResponsePreprocessor::Parse(std::span<const uint8_t> pending)
{
    switch (mode_) {
    case Mode::Head:
        return ParseHttpHeader(pending);
    case Mode::Done:
        return {Complete, 0};
    case Mode::UntilClose:
    case Mode::Tunnel:
        return {Forward, pending.size()};
    case Mode::Length:
    case Mode::Chunked:
        return Body(pending, 0);
    }
    return {Complete, 0};
}

ResponsePreprocessor::Result ResponsePreprocessor::ParseHttpHeader(std::span<const uint8_t> pending)
{
    if (pending.size() < 8) {
        if (Common::MayBecomeVersion(pending))
            return {NeedMore, 0};
        return Raw(pending.size());
    }
    if (!Common::HasRespHttpHandleTag(pending))
        return Raw(pending.size());
    const size_t window = std::min(pending.size(), kMaxHeadBytes);
    const int found = QelCommon::QelFuncs::GetHttpHandleSize(pending.data(), static_cast<int>(window), false);
    if (found <= 0)
        return pending.size() > kMaxHeadBytes ? Raw(pending.size()) : Result{NeedMore, 0};
    const auto headLength = static_cast<size_t>(found);
    const int status = Common::StatusCode(pending);
    if (status < 100 || status > 999)
        return Raw(pending.size());

    if (status == 101) {
        if (!upgradeRequested_)
            return Raw(pending.size());
        Log(101);
        keepAlive_ = false;
        mode_ = Mode::Tunnel;
        return {Forward, pending.size()};
    }
    if (status < 200)
        return {Forward, headLength};  // interim: the response's own head follows

    Log(status);
    int headersOffset = 0;
    QelCommon::QelFuncs::GetLine(pending.first(headLength), headersOffset);
    const QelCommon::RequestHttpHeader headers(pending, headersOffset,
                                               static_cast<int>(headLength) - headersOffset);
    if (headersOffset <= 0 || headers.Bad())
        return Raw(pending.size());

    if (const auto connection = headers.Item("Connection"))
        keepAlive_ = keepAlive_ && !ContainsNoCase(*connection, "close");
    else
        keepAlive_ = keepAlive_ && Common::IsHttp11(pending);

    if (headRequest_ || status == 204 || status == 304) {
        finalHeadLength_ = headLength;
        mode_ = Mode::Done;
        return {Complete, headLength};
    }
    const auto te = headers.Item("Transfer-Encoding");
    const auto cl = headers.Item("Content-Length");
    if (te) {
        if (cl || !LastCodingIsChunked(*te))
            return Raw(pending.size());
        mode_ = Mode::Chunked;
    } else if (cl) {
        const auto length = ParseLength(*cl);
        if (!length)
            return Raw(pending.size());
        remaining_ = *length;
        contentLength_ = *length;
        mode_ = Mode::Length;
    } else {
        const Result raw = Raw(pending.size());
        if (chunkUntilClose_) {
            chunkedOut_ = true;
            finalHeadLength_ = headLength;
        }
        return raw;
    }
    finalHeadLength_ = headLength;
    return Body(pending.subspan(headLength), headLength);
}

ResponsePreprocessor::Result ResponsePreprocessor::Body(std::span<const uint8_t> body, size_t already)
{
    if (mode_ == Mode::Length) {
        const auto take = static_cast<size_t>(std::min<int64_t>(remaining_, static_cast<int64_t>(body.size())));
        remaining_ -= static_cast<int64_t>(take);
        if (remaining_ > 0)
            return {Forward, already + take};
        mode_ = Mode::Done;
        return {Complete, already + take};
    }
    const auto scan = scanner_.Feed(body);
    switch (scan.Status) {
    case QelCommon::ChunkedBodyScanner::State::End:
        mode_ = Mode::Done;
        return {Complete, already + scan.EndOffset};
    case QelCommon::ChunkedBodyScanner::State::BadFormat: {
        const Result raw = Raw(body.size());
        return {Forward, already + raw.ForwardBytes};
    }
    case QelCommon::ChunkedBodyScanner::State::NeedMore:
        break;
    }
    return {Forward, already + body.size()};
}

}  // namespace QelHttpd::Bridge
