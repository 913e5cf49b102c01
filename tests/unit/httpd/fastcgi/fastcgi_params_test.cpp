// The CGI parameters a request becomes: their order, the first of two
// equal names winning, values set in place, and the header names that are
// never passed.
#include "httpd/fastcgi/FastCgiParams.h"

#include "common/QelNetAddress.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace QelHttpd;
using namespace QelHttpd::FastCgi;

namespace {

// A request parsed from its head text, with the router's path fields.
RequestData Request(const std::string& head, const std::string& path = "/app/index.php",
                    const std::string& pathInfo = "", const std::string& query = "")
{
    RequestData r;
    const std::vector<uint8_t> bytes(head.begin(), head.end());
    // The parser gets the text after the request line. For "GET / HTTP/1.1\r\n\r\n" the offset is
    // 16 and the length 2, just the closing blank line.
    const int offset = int(head.find("\r\n")) + 2;
    r.ParseHttpHeader(bytes, offset, int(head.size()) - offset);
    r.Method = head.substr(0, head.find(' '));
    r.Protocol = "HTTP/1.1";
    // Path, path info and query come from the arguments and not from the request line, so a test
    // can pair "GET /" with whatever path it wants. The physical file is the same for every
    // request.
    r.Path = path;
    r.PathInfo = pathInfo;
    r.QueryString = query;
    r.PhysicalFile = "/srv/www/app/index.php";
    return r;
}

// Names in the order of the pairs, with duplicates kept, so that comparing the list also catches
// extra or missing entries.
std::vector<std::string> Names(const FastCgiParams& p)
{
    std::vector<std::string> names;
    for (const auto& [name, value] : p.Pairs())
        names.push_back(name);
    return names;
}

const QelCommon::QelNetAddress kLocal(htonl(0x7F000001), 8080);
const QelCommon::QelNetAddress kRemote(htonl(0x0A000002), 40000);

FastCgiParams Build(const RequestData& r) { return FastCgiParams::Build(r, kLocal, kRemote, "/srv/www"); }

// The marker tells a parameter that was not sent from one sent with an empty value; the empty
// QUERY_STRING check relies on that.
std::string Value(const FastCgiParams& p, std::string_view name)
{
    const std::string* v = p.Find(name);
    return v ? *v : "<absent>";
}

}  // namespace

TEST(FastCgiParams, OrderOfTheFixedParameters)
{
    const auto p = Build(Request("GET /app/index.php/more HTTP/1.1\r\nHost: www.example:8080\r\nAccept: */*\r\n"
                                 "Connection: keep-alive\r\n\r\n",
                                 "/app/index.php/more", "/more", "a=1&b=2"));
    // The fixed parameters come first, and the request's own headers follow in the order they were
    // sent. Connection is in the request but not in this list.
    const std::vector<std::string> want{
        "SERVER_SOFTWARE", "SERVER_PROTOCOL", "SERVER_PORT",    "SERVER_ADDR", "SERVER_NAME",
        "GATEWAY_INTERFACE", "DOCUMENT_ROOT", "SCRIPT_NAME",    "SCRIPT_FILENAME", "REQUEST_METHOD",
        "HTTP_METHOD",     "REQUEST_URI",     "QUERY_STRING",   "REMOTE_ADDR", "REMOTE_PORT",
        "PATH_INFO",       "REDIRECT_STATUS", "HTTP_HOST",      "HTTP_ACCEPT"};
    EXPECT_EQ(Names(p), want);
    // SERVER_NAME loses the port that HTTP_HOST keeps. SCRIPT_NAME is the path without its "/more"
    // ending, while REQUEST_URI has the whole path and the query after a "?".
    struct Case {
        const char* name;
        const char* value;
    } const cases[] = {
        {"SERVER_SOFTWARE", "qel_fcgi/2.0"},
        {"SERVER_PROTOCOL", "HTTP/1.1"},
        {"SERVER_PORT", "8080"},
        {"SERVER_ADDR", "127.0.0.1"},
        {"SERVER_NAME", "www.example"},
        {"GATEWAY_INTERFACE", "CGI/1.1"},
        {"DOCUMENT_ROOT", "/srv/www"},
        {"SCRIPT_NAME", "/app/index.php"},
        {"SCRIPT_FILENAME", "/srv/www/app/index.php"},
        {"REQUEST_METHOD", "GET"},
        {"HTTP_METHOD", "GET"},
        {"REQUEST_URI", "/app/index.php/more?a=1&b=2"},
        {"QUERY_STRING", "a=1&b=2"},
        {"REMOTE_ADDR", "10.0.0.2"},
        {"REMOTE_PORT", "40000"},
        {"PATH_INFO", "/more"},
        {"REDIRECT_STATUS", "200"},
        {"HTTP_HOST", "www.example:8080"},
        {"HTTP_ACCEPT", "*/*"},
        {"HTTP_CONNECTION", "<absent>"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Value(p, c.name), c.value) << c.name;
}

TEST(FastCgiParams, HeaderCases)
{
    // Each row adds its header lines to a bare GET and looks at one parameter. Where two rows
    // share the same headers, they check two different parameters made from them.
    struct Case {
        const char* what;
        const char* headers;
        const char* name;
        const char* value;
    } const cases[] = {
        {"repeats of one header arrive joined", "X-A: 1\r\nX-a: 2\r\n", "HTTP_X_A", "1, 2"},
        {"a header named Method does not replace HTTP_METHOD", "Method: DELETE\r\n", "HTTP_METHOD", "GET"},
        {"a name with '_' is not passed", "Content_Length: 999\r\n", "HTTP_CONTENT_LENGTH", "<absent>"},
        {"so it cannot stand in for the length", "Content_Length: 999\r\n", "CONTENT_LENGTH", "<absent>"},
        {"nor for the router's address", "X_Real_IP: 1.2.3.4\r\nX-Real-IP: 10.0.0.2\r\n", "HTTP_X_REAL_IP",
         "10.0.0.2"},
        {"Proxy never becomes HTTP_PROXY", "Proxy: http://evil:8080\r\n", "HTTP_PROXY", "<absent>"},
        {"CONTENT_LENGTH is the parsed length", "Content-Length: 0012\r\n", "CONTENT_LENGTH", "12"},
        {"the header itself stays", "Content-Length: 0012\r\n", "HTTP_CONTENT_LENGTH", "0012"},
        {"CONTENT_TYPE copies the header", "Content-Type: text/plain\r\n", "CONTENT_TYPE", "text/plain"},
        {"no Host: SERVER_NAME stays localhost", "Accept: */*\r\n", "SERVER_NAME", "localhost"},
        {"a host name without its port", "Host: a.example:81\r\n", "SERVER_NAME", "a.example"},
        {"an IPv6 literal without brackets and port", "Host: [::1]:8080\r\n", "SERVER_NAME", "::1"},
        {"Connection is not passed", "Connection: close\r\n", "HTTP_CONNECTION", "<absent>"},
    };
    for (const auto& c : cases) {
        // Each line in headers brings its own CRLF, so the one added here is the blank line that
        // ends the head.
        const auto p = Build(Request(std::string("GET /app/index.php HTTP/1.1\r\n") + c.headers + "\r\n"));
        EXPECT_EQ(Value(p, c.name), c.value) << c.what;
    }
}

TEST(FastCgiParams, SetKeepsThePlaceOfAnEarlierEntry)
{
    const auto p = Build(Request("POST /app/index.php HTTP/1.1\r\nContent-Length: 3\r\nHost: h\r\n\r\n"));
    const auto names = Names(p);
    // A name that is not found gives names.size(), one past the last index, so the comparisons
    // below fail for a missing HTTP_CONTENT_LENGTH as well.
    const auto at = [&](std::string_view n) { return std::find(names.begin(), names.end(), n) - names.begin(); };
    // Index 4 is the same place as in the fixed order above. The Host header replaces the
    // localhost default there instead of adding a second SERVER_NAME further down.
    EXPECT_EQ(at("SERVER_NAME"), 4);
    EXPECT_EQ(Value(p, "SERVER_NAME"), "h");
    // CONTENT_LENGTH is added after the passed headers, so it comes even after HTTP_HOST, the last
    // header of this request.
    EXPECT_EQ(names.back(), "CONTENT_LENGTH");
    EXPECT_LT(at("HTTP_CONTENT_LENGTH"), at("CONTENT_LENGTH"));
}

TEST(FastCgiParams, ScriptNameWithoutItsPathInfo)
{
    // In all three rows REQUEST_URI is the script name followed by the path info. For "/a.php/x/y"
    // the ending is first cut off to get "/a.php", so it does not appear twice in the URI.
    struct Case {
        const char* path;
        const char* pathInfo;
        const char* script;
        const char* uri;
    } const cases[] = {
        {"/a.php", "", "/a.php", "/a.php"},
        {"/a.php/x/y", "/x/y", "/a.php", "/a.php/x/y"},
        // A path info the path does not end with leaves the path whole.
        {"/a.php", "/other", "/a.php", "/a.php/other"},
    };
    for (const auto& c : cases) {
        const auto p = Build(Request("GET / HTTP/1.1\r\n\r\n", c.path, c.pathInfo));
        EXPECT_EQ(Value(p, "SCRIPT_NAME"), c.script) << c.path;
        EXPECT_EQ(Value(p, "REQUEST_URI"), c.uri) << c.path;
        // An absent parameter would read "<absent>" here. The URIs above also show that an empty
        // query adds no "?".
        EXPECT_EQ(Value(p, "QUERY_STRING"), "") << "sent, empty, when there is no query";
    }
}
