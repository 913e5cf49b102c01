// The request side of the worker request: what it tells the runtime
// about the request, its body, path mapping and server variables.
#include "aspd/requests/AspNetWorkerRequest.h"

#include "aspd/hosting/HttpException.h"
#include "aspd/hosting/KnownHeaders.h"
#include "aspd/requests/RequestPreprocessor.h"
#include "common/ConfigText.h"
#include "common/HttpRequestHead.h"
#include "common/MyHttpUtility.h"
#include "common/QelFuncs.h"
#include "common/QelNetAddress.h"
#include "common/UnixSocketApis.h"

#include <filesystem>
#include <limits>

namespace QelAspd::AspxCore {

namespace Text = QelCommon::ConfigText;
using Hosting::HttpException;

namespace {

// "address:port" (the port 1..65535, the address without brackets); none
// when the value names no port.
std::optional<std::pair<std::string, int>> ParseEndpoint(std::string_view value)
{
    // Searching from the right leaves the colons of a bracketed IPv6 address alone: "[::1]:8080"
    // splits into "::1" and 8080. The colon must stand at index 2 or later, so ":80" and "a:80"
    // give none.
    const size_t colon = value.rfind(':');
    if (colon == std::string_view::npos || colon <= 1)
        return std::nullopt;
    const auto port = Text::TryParseInt32(Text::Trim(value.substr(colon + 1)));
    if (!port || *port < 1 || *port > 65535)
        return std::nullopt;
    std::string_view address = value.substr(0, colon);
    while (!address.empty() && address.front() == '[')
        address.remove_prefix(1);
    while (!address.empty() && address.back() == ']')
        address.remove_suffix(1);
    return std::make_pair(std::string(address), *port);
}

bool HasControlByte(std::string_view text)
{
    // Unsigned, so that bytes from 128 up, as in UTF-8 text, do not turn negative and count as
    // below 32.
    for (unsigned char c : text)
        if (c < 32 || c == 127)
            return true;
    return false;
}

}  // namespace

bool AspNetWorkerRequest::IsRefusedFolder(std::string_view path, std::string_view appVirtualPath)
{
    // The application's code and data below its virtual path, as the main
    // server refuses them; the folder itself as much as what it holds.
    std::string_view base = appVirtualPath;
    // The virtual path "/" becomes empty here, so the test below serves a root application and
    // "/shop" alike.
    while (!base.empty() && base.back() == '/')
        base.remove_suffix(1);
    // The slash required after the base keeps "/shopping/bin" from counting as part of "/shop".
    if (base.size() >= path.size() || !Text::StartsWithNoCase(path, base) || path[base.size()] != '/')
        return false;
    std::string_view rest = path.substr(base.size() + 1);
    // The first segment below the application decides: for "/shop", "/shop/BIN/a.dll" is refused,
    // while "/shop/binary" and "/shop/sub/bin" pass.
    const std::string_view segment = rest.substr(0, rest.find('/'));
    for (const std::string_view folder : {"bin", "app_data", "app_code"})
        if (Text::EqualsNoCase(segment, folder))
            return true;
    return false;
}

AspNetWorkerRequest::AspNetWorkerRequest(IAspxApplicationHostIn& host, std::shared_ptr<RequestData> reqdata)
    : _host(host), _shared(host.Shared()), _reqdata(std::move(reqdata))
{
    RequestData& rdt = *_reqdata;
    // _serverVariables points into the request data, so the header block must exist before its
    // address is taken; the _reqdata member keeps it alive.
    if (!rdt.HttpHeader)
        rdt.HttpHeader.emplace();
    _serverVariables = &*rdt.HttpHeader;
    _socket = rdt.Socket;
    if (_socket) {
        const auto local = _socket->LocalAddress();
        const auto remote = _socket->RemoteAddress();
        _localPort = local.Port;
        _localAddress = local.Address;
        _remotePort = remote.Port;
        _remoteAddress = remote.Address;
    }
    _keepAlive = _shared.KeepAlive && rdt.CanKeepAlive();
    _verb = rdt.Verb;
    _queryString = rdt.QueryString;
    _protocol = rdt.HttpProtocol;
    // The order matters from here on. The forwarded headers replace the socket's addresses set
    // above, and SetPath fills _pathInfo, which the next test reads. SetBodyReader, at the end,
    // moves the received body bytes out of the request data, so a request refused for its path
    // still has them there.
    ApplyForwardedHeaders();
    SetPath();
    // Without path info a JSON content type is renamed and its parameters are kept:
    // "Application/JSON;charset=utf-8" becomes JsonAliasType followed by "; charset=utf-8". With
    // path info the header stays as sent.
    if (_pathInfo.empty()) {
        if (const auto type = _serverVariables->Item("Content-Type"); type && !type->empty()) {
            std::string joined;
            for (auto part : Text::Split(*type, ";", true)) {
                part = Text::Trim(part);
                if (part.empty())
                    continue;
                if (!joined.empty())
                    joined += "; ";
                joined += Text::ToLower(part) == "application/json" ? std::string(JsonAliasType) : std::string(part);
            }
            _serverVariables->SetItem("Content-Type", joined);
        }
    }
    SetBodyReader();
}

AspNetWorkerRequest::~AspNetWorkerRequest() = default;

void AspNetWorkerRequest::ApplyForwardedHeaders()
{
    // These headers count just from a peer on a Unix socket or the loopback address. Any other
    // client could claim an address or https for itself, so its headers are dropped unread; a
    // request without a socket is treated the same way.
    const bool local = _socket && (_socket->IsUnixSocket() ||
                                   QelCommon::QelNetAddressHelper::IsLoopback(_socket->RemoteAddress()));
    if (!local) {
        _serverVariables->Remove("X-Original-For");
        _serverVariables->Remove("X-Original-Proto");
        _serverVariables->Remove("X-Local-Address");
        return;
    }
    if (const auto v = _serverVariables->Item("X-Original-For"); v && !v->empty()) {
        std::string_view value = *v;
        if (const size_t semi = value.rfind(';'); semi != std::string_view::npos && semi > 1)
            value = Text::Trim(value.substr(semi + 1));
        if (auto endpoint = ParseEndpoint(value)) {
            _remoteAddress = std::move(endpoint->first);
            _remotePort = endpoint->second;
        }
        _serverVariables->Remove("X-Original-For");
    }
    if (const auto v = _serverVariables->Item("X-Original-Proto"); v && !v->empty()) {
        if (Text::ToLower(Text::Trim(*v)) == "https")
            _isHttps = true;
        _serverVariables->Remove("X-Original-Proto");
    }
    if (const auto v = _serverVariables->Item("X-Local-Address"); v && !v->empty()) {
        std::string_view value = *v;
        // Here the first entry counts, unlike in X-Original-For.
        if (const size_t semi = value.find(';'); semi != std::string_view::npos && semi > 1)
            value = Text::Trim(value.substr(0, semi));
        if (auto endpoint = ParseEndpoint(value)) {
            _localAddress = std::move(endpoint->first);
            _localPort = endpoint->second;
        }
        _serverVariables->Remove("X-Local-Address");
    }
}

void AspNetWorkerRequest::SetPath()
{
    std::string path = _reqdata->PrimitiveUrlPath;
    // Decoding comes before the checks below, so that they see "/shop/%62in" as "/shop/bin" and
    // "%0A" as a line feed.
    if (path.find('%') != std::string::npos)
        path = RequestPreprocessor::GetSafePath(QelCommon::MyHttpUtility::UrlDecode(path));
    // A control byte never reaches the application or a file name.
    if (HasControlByte(path))
        throw BadWorkerRequestError(400, "The request path contains control characters.");
    if (IsRefusedFolder(path, _shared.AppVirtualPath))
        throw BadWorkerRequestError(404, "The request path names a folder that is never served.");
    try {
        // An empty verb is looked up as GET. A failure of the split is turned into a 400, so that
        // the caller meets the same exception type as for the other refusals.
        _shared.PathsCache.GetPathsFromUri(_verb.empty() ? std::string("GET") : _verb, path, _urlPath, _pathInfo);
    } catch (const std::exception& e) {
        throw BadWorkerRequestError(400, std::string("The request path cannot be split: ") + e.what());
    }
}

void AspNetWorkerRequest::SetBodyReader()
{
    using namespace QelCommon::HttpRequestHead;
    BodyFraming framing;
    if (ReadBodyFraming(*_serverVariables, framing) != FramingError::None)
        throw BadWorkerRequestError(400, "The request body's length is ambiguous.");
    auto& ready = _reqdata->RequestBody;
    // Transfer-Encoding is tested before the length, so a chunked request never gets the
    // fixed-length reader. Both readers take RequestBody by move; it must not be read from the
    // request data afterwards.
    if (framing.TransferEncoding) {
        if (!framing.IsChunked())
            throw BadWorkerRequestError(501, "Transfer-Encoding " + *framing.TransferEncoding + " is not supported.");
        _ReqEntityReader = std::make_unique<ChunkedEntityReader>(_socket, std::move(ready), _shared.BodyTimeouts);
        return;
    }
    // An absent Content-Length and one of 0 look alike from here on, so the reader is also told
    // whether the header was there. With neither a length nor early bytes no reader is made, which
    // ReadEntityBody takes as an empty body.
    const int64_t length = framing.ContentLength.value_or(0);
    if (length != 0 || (ready && !ready->empty()))
        _ReqEntityReader = std::make_unique<FixedLengthEntityReader>(_socket, std::move(ready), length,
                                                                     framing.ContentLength.has_value(),
                                                                     _shared.BodyTimeouts);
}

int64_t AspNetWorkerRequest::GetConnectionID()
{
    constexpr int64_t kWrapAt = std::numeric_limits<int64_t>::max() - 1000;
    // Each call draws a new number, so a caller that needs one id per request must keep it. Past
    // the limit the counter restarts from 0 and ids repeat; the 1000 spare values leave room for
    // other threads that draw one before the store.
    const int64_t id = _shared.ConnectionId.fetch_add(1) + 1;
    if (id > kWrapAt)
        _shared.ConnectionId.store(0);
    return id;
}

std::string AspNetWorkerRequest::GetUriPath() { return _urlPath + _pathInfo; }

std::string AspNetWorkerRequest::GetRawUrl()
{
    // The path is the one SetPath has decoded, not the escaped form the client sent.
    std::string url = _urlPath + _pathInfo;
    if (!_queryString.empty())
        url += "?" + _queryString;
    return url;
}

std::optional<std::vector<uint8_t>> AspNetWorkerRequest::GetQueryStringRawBytes()
{
    // The query's bytes as received: ISO-8859-1 maps each byte to itself.
    if (_queryString.empty())
        return std::nullopt;
    return std::vector<uint8_t>(_queryString.begin(), _queryString.end());
}

std::string AspNetWorkerRequest::GetServerName()
{
    const auto host = GetKnownRequestHeader(Hosting::KnownHeaders::HeaderHost);
    // A Host that is absent, empty or begins with its port falls back to the local address, which
    // X-Local-Address may have replaced. The port that ParseHost finds is dropped.
    if (!host || host->empty() || host->front() == ':')
        return _localAddress;
    std::string name;
    int32_t port = 0;
    QelCommon::HttpRequestHead::ParseHost(*host, name, port);
    return name.empty() ? _localAddress : name;
}

std::optional<std::string> AspNetWorkerRequest::GetKnownRequestHeader(int index)
{
    if (_serverVariables->Count() == 0)
        return std::nullopt;
    // An index without a header name gives none, while a header sent with an empty value gives an
    // empty string.
    const auto name = Hosting::KnownHeaders::GetKnownRequestHeaderName(index);
    if (name.empty())
        return std::nullopt;
    const auto v = _serverVariables->Item(name);
    return v ? std::optional<std::string>(std::string(*v)) : std::nullopt;
}

std::optional<std::string> AspNetWorkerRequest::GetUnknownRequestHeader(const std::string& name)
{
    if (_serverVariables->Count() == 0)
        return std::nullopt;
    const auto v = _serverVariables->Item(name);
    return v ? std::optional<std::string>(std::string(*v)) : std::nullopt;
}

Hosting::SimpleWorkerRequest::HeaderPairs AspNetWorkerRequest::GetUnknownRequestHeaders()
{
    // Built on the first call and kept, so header changes made later do not show. The caller gets
    // a copy.
    if (!_unknownHeaders) {
        HeaderPairs pairs;
        for (int i = 0; i < _serverVariables->Count(); ++i) {
            const auto& entry = _serverVariables->At(i);
            if (Hosting::KnownHeaders::GetKnownRequestHeaderIndex(entry.Name) < 0)
                pairs.emplace_back(entry.Name, entry.Value);
        }
        _unknownHeaders = std::move(pairs);
    }
    return *_unknownHeaders;
}

std::optional<std::string> AspNetWorkerRequest::GetServerVariable(const std::string& name)
{
    if (name.empty())
        return std::nullopt;
    // ASCII upper-casing lets the built-in names match in any case and under any locale. The
    // header lookup at the end uses the name as passed.
    const std::string upper = [&] {
        std::string u(name);
        for (char& c : u)
            if (c >= 'a' && c <= 'z')
                c = char(c - 'a' + 'A');
        return u;
    }();
    // The built-in names must come before the underscore rule, which would otherwise answer
    // GATEWAY_INTERFACE and SERVER_SOFTWARE with an empty string.
    if (upper == "GATEWAY_INTERFACE")
        return std::string("CGI/1.1");
    if (upper == "HTTPS")
        return std::string(IsSecure() ? "on" : "off");
    if (upper == "SERVER_SOFTWARE")
        return _shared.ServerSoftware;
    if (upper == "OS")
        return QelCommon::QelFuncs::OsName();
    // Only header names: a variable such as REMOTE_USER is never taken
    // from what the client sent.
    if (name.find('_') != std::string::npos)
        return std::string();
    // An unknown name gives an empty string; none is kept for an empty name.
    const auto v = _serverVariables->Item(name);
    return v ? std::string(*v) : std::string();
}

std::optional<std::vector<uint8_t>> AspNetWorkerRequest::GetPreloadedEntityBody()
{
    return _ReqEntityReader ? _ReqEntityReader->GetPreloadedEntityBody() : std::nullopt;
}

bool AspNetWorkerRequest::IsEntireEntityBodyPreloaded()
{
    // A request without a body has no reader and so reports false, not true.
    return _ReqEntityReader && _ReqEntityReader->BodyIsPreloaded();
}

int AspNetWorkerRequest::ReadEntityBody(std::span<uint8_t> buffer, int size) { return ReadEntityBody(buffer, 0, size); }

int AspNetWorkerRequest::ReadEntityBody(std::span<uint8_t> buffer, int offset, int size)
{
    // Outside a tunnel (status 101), 0 tells the caller that the body has ended. In a tunnel the
    // reader is emptied first and the socket is read after it, even when there was no reader at
    // all.
    if (_statusCode != 101 && !_ReqEntityReader)
        return 0;
    if (buffer.empty() || offset < 0 || static_cast<size_t>(offset) >= buffer.size())
        return 0;
    // Cut to the room behind offset: a 4096-byte buffer with offset 4000 and size 200 takes at
    // most 96 bytes.
    size = std::min(size, static_cast<int>(buffer.size() - static_cast<size_t>(offset)));
    if (size <= 0)
        return 0;
    // A broken coding is the client's fault (400), a body too slow is
    // timed out (408); anything else, and anything in a tunnel, the
    // network's (500).
    auto fail = [this] {
        // Runs when called, so Failure() is asked after the read has gone wrong.
        if (_statusCode == 101 || !_ReqEntityReader)
            return HttpException(500, "Reading the request body failed.");
        switch (_ReqEntityReader->Failure()) {
        case EntityReadFailure::Malformed:
            return HttpException(400, "The request body's chunked coding is malformed.");
        case EntityReadFailure::TooSlow:
            return HttpException(408, "The request body arrived too slowly.");
        default:
            return HttpException(500, "Reading the request body failed.");
        }
    };
    int n = 0;
    try {
        if (_ReqEntityReader) {
            // A tunnel has no minimum rate.
            if (_statusCode == 101)
                _ReqEntityReader->StopRateRule();
            n = _ReqEntityReader->RecvFromRemote(buffer, offset, size);
        }
    } catch (const EntityReadError&) {
        throw fail();
    }
    // The reader can fail by a negative count as well as by an exception; both lead to the same
    // status.
    if (n < 0)
        throw fail();
    if (_statusCode != 101 || n > 0)
        return n;
    if (!_socket || !_socket->IsConnected())
        throw HttpException(500, "Reading the request body failed.");
    // A receive that times out is no end of the stream either.
    const int r = _socket->Read(buffer, offset, size);
    if (r < 1)
        throw HttpException(500, "Reading the request body failed.");
    return r;
}

std::string AspNetWorkerRequest::GetFilePathTranslated()
{
    // With the virtual path "/shop" and the physical path "/srv/shop/", "/shop/a/b.aspx" gives
    // "/srv/shop/a/b.aspx". A path outside the application, such as "/shopping/b.aspx", gives the
    // application's folder.
    const std::string f = GetFilePath();
    const std::string& v = _shared.AppVirtualPath;
    const std::string& physical = _shared.AppPhysicalPath;
    // The application's path counts on a segment boundary only.
    const bool below = v == "/" ? f.starts_with('/')
                                : f.starts_with(v) && (f.size() == v.size() || f[v.size()] == '/');
    if (f.empty() || f == v || !below)
        return physical;
    std::string r = f.substr(v == "/" ? 0 : v.size());
    if (r.empty() || r == v)
        return physical;
    if (r.front() == '/')
        r.erase(0, 1);
    // Appended without a separator, so AppPhysicalPath must end with one.
    return physical + r;
}

std::string AspNetWorkerRequest::MapPath(const std::string& path)
{
    if (auto cached = _shared.MapPathCache.TryGet(path))
        return *cached;
    // Page-relative paths come through here on each call, since Add ignores them. When DoMapPath
    // throws, nothing is cached.
    std::string physical = DoMapPath(path);
    _shared.MapPathCache.Add(path, physical);
    return physical;
}

std::string AspNetWorkerRequest::DoMapPath(const std::string& path)
{
    const std::string& physical = _shared.AppPhysicalPath;
    if (path.empty())
        return physical;
    if (Text::StartsWithNoCase(path, "http://") || Text::StartsWithNoCase(path, "https://"))
        return path;
    std::string p = path;
    for (char& c : p)
        if (c == '\\')
            c = '/';
    // Each pass takes one slash out of a run, "///" to "//" to "/", so the comparisons below meet
    // single slashes.
    for (size_t at; (at = p.find("//")) != std::string::npos;)
        p.erase(at, 1);
    std::string v = _shared.AppVirtualPath;
    const std::string vNoSlash = (v.size() > 1 && v.back() == '/') ? v.substr(0, v.size() - 1) : v;
    if (p == v || p == vNoSlash || p == vNoSlash + "/")
        return physical;
    // With "/shop", the path "/a" throws here. A longer outside path such as "/other/x" gets past,
    // leaves r empty below and maps to the application's folder.
    if (p.front() == '/' && p.size() < v.size())
        throw std::invalid_argument("path");
    auto below = [&](std::string_view full) {
        // Cuts by length without comparing, so full must begin with the virtual path; that holds
        // when the current page lies in the application. A shorter text gives an empty rest.
        std::string_view r = full.size() >= v.size() ? full.substr(v.size()) : std::string_view{};
        while (!r.empty() && r.front() == '/')
            r.remove_prefix(1);
        return std::string(r);
    };
    std::string pageDir = _urlPath;
    for (char& c : pageDir)
        if (c == '\\')
            c = '/';
    // Relative paths start from the folder of the current page: "/shop/sub/page.aspx" gives
    // "/shop/sub".
    const size_t lastSlash = pageDir.rfind('/');
    pageDir = lastSlash == std::string::npos ? std::string() : pageDir.substr(0, lastSlash);
    std::string r;
    // For that page, "~/img.png" gives "img.png" whatever the page is, while "./img.png" and
    // "img.png" both give "sub/img.png".
    if (p.starts_with("~/")) {
        r = p.substr(2);
    } else if (p.starts_with("./")) {
        r = below(pageDir + p.substr(1));
    } else if (p.front() == '/') {
        if (vNoSlash == "/")
            r = p;
        else if (p == vNoSlash || p.starts_with(vNoSlash + "/"))
            r = p.substr(vNoSlash.size());
        while (!r.empty() && r.front() == '/')
            r.erase(0, 1);
    } else {
        r = below(pageDir + "/" + p);
    }
    namespace fs = std::filesystem;
    // Resolves "." and ".." in the text alone, without asking the file system, so symbolic links
    // are not followed.
    const std::string joined = fs::path(physical + r).lexically_normal().string();
    const std::string physicalNoSep = physical.size() > 1 && physical.back() == '/' ? physical.substr(0, physical.size() - 1)
                                                                                     : physical;
    // The separator at the end of "/srv/shop/" makes the prefix test stop at a folder boundary:
    // "../shop2/a" from "/shop/page.aspx" becomes "/srv/shop2/a" and throws. The second test
    // admits the folder itself written without its separator, as "../shop" yields it.
    // AppPhysicalPath must be in normal form, or paths inside it would fail as well.
    if (!joined.starts_with(physical) && joined != physicalNoSep)
        throw HttpException(500, "The path " + path + " leaves the application.");
    return joined;
}

}  // namespace QelAspd::AspxCore
