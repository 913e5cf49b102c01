/*
 * Turns a parsed request into the ordered parameter list that NameValuePair later encodes. Build
 * adds the server's own values first and the client's headers after them, so Add's first-wins rule
 * keeps a header from replacing a value already there. The corrections that depend on headers or
 * the host come last and use Set, which overrides. Lookups scan the list and compare names
 * case-sensitively, which works because header names are upper-cased before they are added.
 */
#include "httpd/fastcgi/FastCgiParams.h"

#include "httpd/base/HttpdText.h"

#include <algorithm>

namespace QelHttpd::FastCgi {

FastCgiParams::Pair* FastCgiParams::FindPair(std::string_view name)
{
    const auto it = std::find_if(pairs_.begin(), pairs_.end(), [name](const Pair& p) { return p.first == name; });
    return it == pairs_.end() ? nullptr : &*it;
}

const std::string* FastCgiParams::Find(std::string_view name) const
{
    const auto it = std::find_if(pairs_.begin(), pairs_.end(), [name](const Pair& p) { return p.first == name; });
    return it == pairs_.end() ? nullptr : &it->second;
}

bool FastCgiParams::Add(std::string_view name, std::string_view value)
{
    if (Find(name))
        return false;
    pairs_.emplace_back(name, value);
    return true;
}

void FastCgiParams::Set(std::string_view name, std::string_view value)
{
    if (Pair* pair = FindPair(name))
        pair->second = value;
    else
        pairs_.emplace_back(name, value);
}

void FastCgiParams::Remove(std::string_view name)
{
    std::erase_if(pairs_, [name](const Pair& p) { return p.first == name; });
}

std::string FastCgiParams::HeaderParamName(std::string_view headerName)
{
    // An empty result tells Build to leave the header out.
    if (headerName.empty() || headerName.find('_') != std::string_view::npos ||
        HttpdText::EqualsNoCase(headerName, "Proxy"))
        return {};
    std::string name = "HTTP_";
    name.reserve(5 + headerName.size());
    // Only ASCII letters are changed, whatever the locale: "Accept-Language" becomes
    // HTTP_ACCEPT_LANGUAGE.
    for (const char c : headerName)
        name.push_back(c == '-' ? '_' : (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c);
    return name;
}

FastCgiParams FastCgiParams::Build(const RequestData& request, const QelCommon::QelNetAddress& local,
                                   const QelCommon::QelNetAddress& remote, std::string_view documentRoot)
{
    FastCgiParams p;
    p.Add("SERVER_SOFTWARE", kServerSoftware);
    p.Add("SERVER_PROTOCOL", "HTTP/1.1");
    p.Add("SERVER_PORT", std::to_string(local.Port));
    p.Add("SERVER_ADDR", local.Address);
    // Stays in force when the request has no host; otherwise the Set at the end replaces it in
    // this same place.
    p.Add("SERVER_NAME", "localhost");
    p.Add("GATEWAY_INTERFACE", "CGI/1.1");
    p.Add("DOCUMENT_ROOT", documentRoot);

    std::string_view scriptName = request.Path;
    // For the path "/a/index.php/x/y" with path info "/x/y", the script name is "/a/index.php". A
    // path that does not end with the path info is kept whole.
    if (!request.PathInfo.empty() && scriptName.ends_with(request.PathInfo))
        scriptName.remove_suffix(request.PathInfo.size());
    p.Add("SCRIPT_NAME", scriptName);
    p.Add("SCRIPT_FILENAME", request.PhysicalFile);
    p.Add("REQUEST_METHOD", request.Method);
    p.Add("HTTP_METHOD", request.Method);
    // Rebuilt from the parts rather than taken from the request line; the '?' appears only when
    // there is a query.
    std::string uri(scriptName);
    uri += request.PathInfo;
    if (!request.QueryString.empty()) {
        uri += '?';
        uri += request.QueryString;
    }
    p.Add("REQUEST_URI", uri);
    // Always sent, empty when the request has no query: scripts read it
    // without checking that it is there.
    p.Add("QUERY_STRING", request.QueryString);
    p.Add("REMOTE_ADDR", remote.Address);
    p.Add("REMOTE_PORT", std::to_string(remote.Port));
    if (!request.PathInfo.empty())
        p.Add("PATH_INFO", request.PathInfo);
    p.Add("REDIRECT_STATUS", "200");

    for (int i = 0; i < request.Headers.Count(); ++i) {
        const auto& entry = request.Headers.At(i);
        const std::string name = HeaderParamName(entry.Name);
        // A header can map to a name already in the list: "Method" gives HTTP_METHOD, and Add then
        // keeps the request's real method. A repeated header likewise keeps its first value.
        if (!name.empty())
            p.Add(name, entry.Value);
    }
    // The length the body is framed by, never a header's own text.
    if (request.Headers.Item("Content-Length"))
        p.Set("CONTENT_LENGTH", std::to_string(request.ContentLength));
    // The value is copied because type points into pairs_, which Set may reallocate when it
    // appends CONTENT_TYPE. HTTP_CONTENT_TYPE stays in the list as well.
    if (const std::string* type = p.Find("HTTP_CONTENT_TYPE"); type && !type->empty())
        p.Set("CONTENT_TYPE", std::string(*type));
    p.Remove("HTTP_CONNECTION");
    // The parsed host: without its port, and an IPv6 literal without brackets.
    if (request.Host && !request.Host->empty())
        p.Set("SERVER_NAME", *request.Host);
    return p;
}

}  // namespace QelHttpd::FastCgi
