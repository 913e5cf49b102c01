// The CGI parameters of one request as name-value pairs in insertion
// order: responders see them in the order they were added, a name added
// twice keeps its first value, and a value set again keeps its place.
#pragma once

#include "common/QelNetAddress.h"
#include "httpd/connection/RequestData.h"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace QelHttpd::FastCgi {

class FastCgiParams {
public:
    using Pair = std::pair<std::string, std::string>;

    static constexpr std::string_view kServerSoftware = "qel_fcgi/2.0";

    FastCgiParams() { pairs_.reserve(50); }

    // Adds the pair unless the name is present (the first one wins);
    // false when it was.
    bool Add(std::string_view name, std::string_view value);
    // Replaces the value in place, or adds the pair at the end.
    void Set(std::string_view name, std::string_view value);
    void Remove(std::string_view name);
    // The value; nullptr when absent.
    const std::string* Find(std::string_view name) const;
    const std::vector<Pair>& Pairs() const noexcept { return pairs_; }

    // The parameters of a request: server and script names, the request
    // line's parts, both addresses and one "HTTP_" pair per request header.
    // Header names holding '_' are not passed (after the CGI mapping they
    // would pose as another header, such as "Content_Length" as
    // CONTENT_LENGTH or "X_Real_IP" as the router's X-Real-IP), nor is
    // "Proxy" (HTTP_PROXY names an outgoing proxy to many programs).
    static FastCgiParams Build(const RequestData& request, const QelCommon::QelNetAddress& local,
                               const QelCommon::QelNetAddress& remote, std::string_view documentRoot);
    // "HTTP_" + the name upper-cased with '-' as '_'; empty for a name that
    // is not passed.
    static std::string HeaderParamName(std::string_view headerName);

private:
    Pair* FindPair(std::string_view name);

    std::vector<Pair> pairs_;
};

}  // namespace QelHttpd::FastCgi
