// Redirects from a proxy target lead back through the proxy.
#include "unit/httpd/proxy/ProxyTarget.h"

#include "httpd/proxy/ReproxyConnector.h"
#include "httpd/proxy/ResponseHandler.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace QelHttpd::Bridge;
using QelHttpd::Bridge::Testing::Target;

namespace {

TEST(LocationRewrite, Table)
{
    // The client's scheme matters in one direction: an https client gets https even when the
    // target answers with http, while an http client still follows a target that asks for https.
    struct Case {
        const char* what;
        ConnectedTarget target;
        const char* clientHost;
        const char* clientScheme;
        const char* location;
        const char* expected;  // "" = unchanged
    } const cases[] = {
        {"target host and path", Target("backend", 8080, "/base", "/api"), "site.test", "http",
         "http://backend:8080/base/login", "http://site.test/api/login"},
        {"third host stays", Target("backend", 8080, "/base", "/api"), "site.test", "http", "http://other.test/base/x",
         ""},
        {"relative path moved", Target("backend", 8080, "/base", "/api"), "site.test", "http", "/base/login",
         "/api/login"},
        {"relative path elsewhere stays", Target("backend", 8080, "/base", "/api"), "site.test", "http", "/other", ""},
        {"path that only begins like the target path", Target("backend", 8080, "/base", "/api"), "site.test", "http",
         "/basement/x", ""},
        {"target root to virtual path", Target("backend", 8080, "/", "/api"), "site.test", "http", "/login",
         "/api/login"},
        {"relative name without slash stays", Target("backend", 8080, "/", "/api"), "site.test", "http", "login", ""},
        {"target path to virtual root", Target("backend", 8080, "/base", "/"), "site.test", "http", "/base/login",
         "/login"},
        {"the target path itself", Target("backend", 8080, "/base", "/"), "site.test", "http", "/base", "/"},
        {"default port written out", Target("backend", 80, "/", "/"), "site.test", "http", "http://backend:80/x",
         "http://site.test/x"},
        {"default port left out", Target("backend", 80, "/", "/"), "site.test", "http", "http://backend/x",
         "http://site.test/x"},
        {"https default port left out", Target("backend", 443, "/", "/", true), "site.test", "https",
         "https://backend/x", "https://site.test/x"},
        {"another port is another authority", Target("backend", 80, "/", "/"), "site.test", "http",
         "http://backend:8080/x", ""},
        {"a longer host name is another host", Target("backend", 80, "/", "/"), "site.test", "http",
         "http://backend.evil/x", ""},
        {"HTTPS client never sent to plain HTTP", Target("backend", 8080, "/", "/"), "site.test", "https",
         "http://backend:8080/x", "https://site.test/x"},
        {"a scheme change the target asks for stays", Target("backend", 8080, "/", "/"), "site.test", "http",
         "https://backend:8080/x", "https://site.test/x"},
        {"client host with the target port", Target("backend", 8080, "/base", "/api"), "site.test:81", "http",
         "http://site.test:8080/base/a", "http://site.test:81/api/a"},
        {"client host as it is", Target("backend", 8080, "/base", "/api"), "site.test", "http",
         "http://site.test/base/a", "http://site.test/api/a"},
        {"query behind the authority", Target("backend", 8080, "/", "/"), "site.test", "http",
         "http://backend:8080?x=1", "http://site.test?x=1"},
        {"host names compare without case", Target("backend", 8080, "/", "/"), "site.test", "http",
         "http://BACKEND:8080/x", "http://site.test/x"},
        {"empty value", Target("backend", 8080, "/", "/"), "site.test", "http", "  ", ""},
    };
    for (const auto& c : cases) {
        ResponseHandler handler(c.target, c.clientHost, c.clientScheme);
        // No value means that the header stays as it is; value_or turns that into the empty string
        // the table uses.
        const auto got = handler.RewriteLocation(c.location);
        EXPECT_EQ(got.value_or(""), c.expected) << c.what;
    }
}

TEST(LocationRewrite, InTheRelayBuffer)
{
    // One handler serves all the rows, so a response must not leave anything behind in it that
    // changes the next one.
    ResponseHandler handler(Target("backend", 8080, "/base", "/api"), "site.test", "http");
    // The rewritten line is always written as "Location: ", whatever case or spacing came in. Its
    // length may change, and the bytes behind it must follow: in the 302 row the line shrinks by
    // 4, from 36 to 32 characters. In the 308 row the added space makes up for the shorter path,
    // so the body stays in place.
    struct Case {
        const char* what;
        std::string response;
        std::string expected;
    } const cases[] = {
        {"302", "HTTP/1.1 302 Found\r\nlocation: http://backend:8080/base/a\r\nContent-Length: 0\r\n\r\n",
         "HTTP/1.1 302 Found\r\nLocation: http://site.test/api/a\r\nContent-Length: 0\r\n\r\n"},
        {"308 with body bytes behind the head",
         "HTTP/1.1 308 Permanent Redirect\r\nLocation:/base/b\r\nContent-Length: 2\r\n\r\nok",
         "HTTP/1.1 308 Permanent Redirect\r\nLocation: /api/b\r\nContent-Length: 2\r\n\r\nok"},
        {"303", "HTTP/1.1 303 See Other\r\nLocation: /base/c\r\n\r\n", "HTTP/1.1 303 See Other\r\nLocation: /api/c\r\n\r\n"},
        {"200 is left alone", "HTTP/1.1 200 OK\r\nLocation: /base/x\r\n\r\n", "HTTP/1.1 200 OK\r\nLocation: /base/x\r\n\r\n"},
        {"head not complete yet", "HTTP/1.1 302 Found\r\nLocation: /base/x\r\n", "HTTP/1.1 302 Found\r\nLocation: /base/x\r\n"},
        {"no location", "HTTP/1.1 301 Moved\r\nX: 1\r\n\r\n", "HTTP/1.1 301 Moved\r\nX: 1\r\n\r\n"},
    };
    for (const auto& c : cases) {
        // The room behind the response is what a longer line could grow into. The copy below does
        // not check the size, so a new row must stay within 256 bytes.
        std::vector<uint8_t> buffer(256);
        std::memcpy(buffer.data(), c.response.data(), c.response.size());
        // Goes in as the number of bytes used and comes back as the number after the rewrite; the
        // buffer itself keeps its size.
        size_t length = c.response.size();
        // True covers the untouched responses too, such as a 200 or a head whose closing empty
        // line has not arrived.
        ASSERT_TRUE(handler.ParseLocation(buffer, length)) << c.what;
        // Only the first length bytes count, since a line that shrank can leave old bytes behind
        // them.
        EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(length)), c.expected)
            << c.what;
    }
}

TEST(LocationRewrite, LineThatDoesNotFitIsRefused)
{
    // With this virtual path /x grows from 2 to 29 characters, 27 more than before.
    ResponseHandler handler(Target("b", 8080, "/", "/api/very/long/virtual/path"), "site.test", "http");
    const std::string response = "HTTP/1.1 302 Found\r\nLocation: /x\r\n\r\n";
    // The buffer is exactly as long as the response, so there is no spare byte for the longer
    // line.
    std::vector<uint8_t> buffer(response.begin(), response.end());
    size_t length = response.size();
    EXPECT_FALSE(handler.ParseLocation(buffer, length));
    // A refusal must not change the length, or the caller would take a wrong number of bytes for
    // the response.
    EXPECT_EQ(length, response.size());
}

// Mode 0 leaves the choice open with -1 unless there is a single target. Mode 1 takes the client
// address modulo the number of targets, and mode 2 the key: "7" with 3 targets gives 1. Without a
// key, mode 2 gives -1 as well.
TEST(TargetIndex, Table)
{
    // The address is taken as a signed number and made positive first: 0xFF00007F is -16777089,
    // which gives 1 with 4 targets, where the unsigned value would give 3. The text key row gets
    // its expected value from the same call, so it shows that the result repeats, not which index
    // it is.
    struct Case {
        const char* what;
        int32_t mode;
        std::optional<std::string> key;
        uint32_t client;
        size_t targets;
        int32_t expected;
    } const cases[] = {
        {"one target", 0, std::nullopt, 0, 1, 0},
        {"any", 0, std::nullopt, 0x0100007F, 3, -1},
        {"by client address", 1, std::nullopt, 0x0200007F, 3, static_cast<int32_t>(0x0200007F % 3)},
        {"by client address, high bit", 1, std::nullopt, 0xFF00007F, 4,
         static_cast<int32_t>(std::llabs(static_cast<int32_t>(0xFF00007F)) % 4)},
        {"non-IPv4 client", 1, std::nullopt, 0, 3, 0},
        {"numeric key", 2, std::string("7"), 0, 3, 1},
        {"text key is stable", 2, std::string("user"), 0, 5, ReproxyConnector::GetIndex(2, "user", 0, 5)},
        {"key mode without a key", 2, std::nullopt, 0, 3, -1},
    };
    for (const auto& c : cases) {
        const int32_t got = ReproxyConnector::GetIndex(c.mode, c.key, c.client, c.targets);
        EXPECT_EQ(got, c.expected) << c.what;
        // Any result but -1 has to name an existing target, from 0 to one below the count; this is
        // the check that gives the text key row its range.
        if (got != -1) {
            EXPECT_GE(got, 0) << c.what;
            EXPECT_LT(got, static_cast<int32_t>(c.targets)) << c.what;
        }
    }
}

}  // namespace
