#include "httpd/fastcgi/FastCgiResponseHead.h"

#include "common/HttpNameValues.h"
#include "common/HttpText.h"
#include "common/ProgramVersion.h"
#include "common/QelFuncsBytes.h"
#include "httpd/base/HttpdText.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>

namespace QelHttpd::FastCgi {

namespace {

using QelCommon::HttpNameValues;

// The spellings of "Status" a responder's line is taken as the status from.
constexpr std::array<std::string_view, 3> kStatusNames{"Status", "status", "STATUS"};

// Fields that describe one connection, not the answer. A script has no
// say in them: the server frames every body and speaks for its own
// connection, so a script's coding can never sit over a body it did not
// code.
constexpr std::array<std::string_view, 7> kHopByHopNames{
    "Transfer-Encoding", "Connection", "Keep-Alive", "Proxy-Connection", "TE", "Trailer", "Upgrade"};

// A Content-Length value: digits only, within 63 bits; -1 otherwise.
int64_t ParseLength(std::string_view value) noexcept
{
    if (value.empty() || !std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return -1;
    int64_t n = -1;
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
    return ec == std::errc() && end == value.data() + value.size() ? n : -1;
}

}  // namespace

const std::string& FastCgiResponseHead::ServerText()
{
    static const std::string text = std::string(QelCommon::ProductName) + "/" +
                                    std::string(QelCommon::ProgramVersion);
    return text;
}

std::size_t FastCgiResponseHead::HeadSize(std::span<const uint8_t> output) noexcept
{
    const std::size_t searched = std::min(output.size(), kSearchLimit);
    return static_cast<std::size_t>(
        QelCommon::QelFuncs::GetHttpHandleSize(output.data(), static_cast<int>(searched), false));
}

std::optional<int> FastCgiResponseHead::ParseStatus(std::string_view text) noexcept
{
    if (text.size() < 3 || !std::all_of(text.begin(), text.begin() + 3, [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    const int code = (text[0] - '0') * 100 + (text[1] - '0') * 10 + (text[2] - '0');
    if (code < 200 || code > 599)
        return std::nullopt;
    if (text.size() == 3)
        return code;
    if (text[3] != ' ')
        return std::nullopt;
    for (const char c : text.substr(4))
        if (c != '\t' && (c < 0x20 || c > 0x7E))
            return std::nullopt;
    return code;
}

ResponseHead FastCgiResponseHead::Convert(std::span<const uint8_t> cgiHead, std::string_view method,
                                          std::string_view protocol, bool keepAlive)
{
    ResponseHead head;
    head.KeepAlive = keepAlive;
    HttpNameValues fields = QelCommon::QelFuncs::SplitHttpHandle(cgiHead, static_cast<int>(cgiHead.size()))
                                .value_or(HttpNameValues());

    // The status line.
    std::string firstLine = "HTTP/1.1 200 OK";
    for (const std::string_view name : kStatusNames) {
        const auto& entries = fields.Entries();
        const auto it = std::find_if(entries.begin(), entries.end(), [name](const auto& e) { return e.Name == name; });
        if (it == entries.end())
            continue;
        const std::string text = it->Values.front();
        fields.Remove(name);
        if (text.empty())
            break;
        const auto code = ParseStatus(text);
        if (!code)
            return head;
        firstLine = "HTTP/1.1 " + text;
        head.Status = *code;
        head.StatusGiven = true;
        if (!text.starts_with("200") && !text.starts_with("404") && !text.starts_with("500"))
            head.KeepAlive = false;
        break;
    }

    // In any letter case: a second spelling left beside the server's own
    // framing would frame the body twice. The fields a Connection line
    // names belong to that connection too; the length stays ours to judge.
    std::vector<std::string> connectionNamed;
    if (const auto* values = fields.Values("Connection"))
        for (const std::string& value : *values)
            for (std::string_view rest = value; !rest.empty();) {
                const size_t comma = rest.find(',');
                const std::string_view name = HttpdText::TrimChars(rest.substr(0, comma), " \t");
                if (!name.empty() && !HttpdText::EqualsNoCase(name, "Content-Length"))
                    connectionNamed.emplace_back(name);
                rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
            }
    for (const std::string& name : connectionNamed)
        fields.Remove(name);
    for (const std::string_view name : kHopByHopNames)
        fields.Remove(name);

    // The declared length.
    int64_t length = -1;
    if (const auto* values = fields.Values("Content-Length")) {
        length = ParseLength(values->front());
        for (const auto& value : *values)
            if (ParseLength(value) != length)
                return head;
    }
    if (length >= 0)
        fields.Set("Content-Length", std::to_string(length));
    else
        fields.Remove("Content-Length");

    if (head.Status == 204 || head.Status == 304) {
        // Never a body, so nothing to frame. A 204 carries no length
        // either; a 304 keeps the one of the answer it stands for.
        head.Framing = BodyFraming::None;
        if (head.Status == 204)
            fields.Remove("Content-Length");
    } else if (length >= 0) {
        head.Framing = BodyFraming::Length;
        head.Length = length;
    } else if (protocol == "HTTP/1.1") {
        fields.Set("Transfer-Encoding", "chunked");
        head.Framing = BodyFraming::Chunked;
    } else {
        head.Framing = BodyFraming::UntilClose;
    }
    // HEAD gets the head a GET would get, and no body.
    if (method == "HEAD")
        head.Framing = BodyFraming::None;
    if (head.Framing == BodyFraming::UntilClose)
        head.KeepAlive = false;

    // An origin server with a clock dates its answers; the responder's own
    // Date stands when it gives one.
    if (!fields.Contains("Date"))
        fields.Set("Date", QelCommon::HttpText::HttpDate(
                               std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now())));
    fields.Set("Server", ServerText());
    fields.Set("Server-By", QelCommon::ProductName);
    if (!head.KeepAlive)
        fields.Set("Connection", "close");

    head.Text = QelCommon::QelFuncs::JoinHttpHandle(fields, std::string_view(firstLine));
    head.Valid = true;
    return head;
}

}  // namespace QelHttpd::FastCgi
