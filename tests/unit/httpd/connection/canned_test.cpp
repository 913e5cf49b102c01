/*
 * Checks the ready-made HTTP answers byte for byte, status line through headers and body, and then
 * the lookup of content types by file extension. The answer tests call static builders and compare
 * the text with literals, so a change in header order, spacing or wording fails them. Tests that
 * show a date or an uptime first refresh the cached clock, and the uptime test also sets a shared
 * start time. The content type tests load a table from a temporary directory, once with a config
 * file and once without, and check both single lookups and the table size.
 */
#include "unit/httpd/TempDir.h"
#include "unit/httpd/TextShape.h"

#include "httpd/base/HttpdGlobalConstants.h"
#include "httpd/base/TimeHelper.h"
#include "httpd/connection/HttpdHttpHandles.h"
#include "httpd/static/Mime.h"

#include <gtest/gtest.h>


using namespace QelHttpd;
using namespace QelHttpd::Httpd;
using H = HttpdHttpHandles;

namespace {

// Copies by the length of the range and not up to a zero byte, so a stray byte anywhere in an
// answer shows in the comparison.
std::string Text(std::span<const uint8_t> b) { return std::string(b.begin(), b.end()); }
std::string Text(const std::vector<uint8_t>& b) { return std::string(b.begin(), b.end()); }

const H::UtcTime kLastModified{std::chrono::seconds(784887151)};  // Tue, 15 Nov 1994 08:12:31 GMT

}  // namespace

TEST(HttpdHttpHandles, FixedResponses)
{
    // Answers with Content-Length: 0 end at the blank line. The ones with an HTML body carry no
    // length, so there the close announced in the head is what marks the end of the body.
    const struct {
        std::string got;
        std::string want;
    } cases[] = {
        {Text(H::HttpHandle_403()), "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"},
        {Text(H::HttpHandle_503()),
         "HTTP/1.1 503 Service unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"},
        {Text(H::NoContent()), "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"},
        {Text(H::Error502()),
         "HTTP/1.1 502 Bad Gateway\r\nContent-Type: text/html\r\nConnection: close\r\n\r\n<!DOCTYPE "
         "html><html><body><h2>502 BAD GATEWAY.</h2><hr /><strong style=\"font-size:16px\">Qel Web "
         "Server</strong></body></html>\r\n"},
        {Text(H::GotoUrl_301("/dir/")),
         "HTTP/1.1 301 Found\r\nLocation: /dir/\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"},
        {Text(H::NotFound("/a b.html")),
         "HTTP/1.1 404 Not Found\r\nContent-Type: text/html\r\nConnection: close\r\n\r\n<html><head><title>404 Not "
         "Found</title></head>\r\n<body><h2>Can't found:</h2>/a b.html\r\n</body></html>\r\n"},
        {Text(H::NotFoundMsg("gone")),
         "HTTP/1.1 404 Not Found\r\nContent-Type: text/html\r\nConnection: close\r\n\r\n<html><head><title>404 Not "
         "Found</title></head>\r\n<body>gone</body></html>\r\n"},
        {Text(H::Error500("boom")),
         "HTTP/1.1 500 Server error\r\nContent-Type: text/html\r\nConnection: close\r\n\r\n<html><head><title>500 "
         "Server Error</title></head><body><h2>Server error</h2>\r\nboom\r\n</body></html>\r\n"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.got, c.want);
    // The 416 answer is pinned by its total size and its status line only; the 45 characters are
    // the 44 of the status line plus the carriage return.
    EXPECT_EQ(H::HttpHandle_416().size(), 224u);
    EXPECT_EQ(Text(H::HttpHandle_416()).substr(0, 45), "HTTP/1.1 416 Requested Range Not Satisfiable\r");
    // Both calls must give the same address. An answer built anew for each call would have two
    // buffers alive in this expression, and so two addresses.
    EXPECT_EQ(H::Error502().data(), H::Error502().data()) << "one prebuilt array";
}

TEST(HttpdHttpHandles, EmbeddedTextIsEscaped)
{
    // The text ends in a two-byte and a four-byte UTF-8 character. The ASCII pages write one
    // question mark for each UTF-16 unit, so the first gives one and the second, a surrogate pair,
    // gives two: three in all.
    const std::string evil = "<script>a&b</script>\"'\xC3\xA9\xF0\x9F\x98\x80";
    const std::string ascii = "&lt;script&gt;a&amp;b&lt;/script&gt;&quot;&#39;???";
    // The markup around the text is part of each search, so an escaped copy elsewhere in the page,
    // or unescaped bytes left beside it, would not match.
    EXPECT_NE(Text(H::NotFound(evil)).find("<h2>Can't found:</h2>" + ascii + "\r\n</body>"), std::string::npos);
    EXPECT_NE(Text(H::NotFoundMsg(evil)).find("<body>" + ascii + "</body>"), std::string::npos);
    EXPECT_NE(Text(H::Error500(evil)).find("\r\n" + ascii + "\r\n"), std::string::npos);
    // This page escapes the same five markup characters but keeps the non-ASCII ones as their
    // UTF-8 bytes, so no question marks appear.
    EXPECT_EQ(Text(H::CreateError502(evil)),
              "HTTP/1.1 502 Bad Gateway\r\nContent-Type: text/html\r\nConnection: close\r\n\r\n<!DOCTYPE "
              "html>\r\n<html><body><h2>Qel Message: BAD GATEWAY.</h2></hr/>&lt;script&gt;a&amp;b&lt;/"
              "script&gt;&quot;&#39;\xC3\xA9\xF0\x9F\x98\x80</body></html>\r\n");
}

TEST(HttpdHttpHandles, LocationCannotSplitTheHead)
{
    // A raw CR LF here would end the Location line and let the rest pass as a header of its own.
    // Control characters are percent-encoded (CR LF becomes %0D%0A, 0x7F becomes %7F), the
    // non-ASCII character becomes one question mark, and the space stays.
    EXPECT_EQ(Text(H::GotoUrl_302("/x\r\nSet-Cookie: a=1\x7f\xC3\xA9")),
              "HTTP/1.1 302 Found\r\nLocation: /x%0D%0ASet-Cookie: a=1%7F?\r\nContent-Length: 0\r\nConnection: "
              "close\r\n\r\n");
}

TEST(HttpdHttpHandles, StaticFileHeads)
{
    TimeHelper::Update();
    const std::string date = "Date: " + H::NowHttpDate() + "\r\n";
    EXPECT_EQ(TextShape(H::NowHttpDate()), "Aaa, 99 Aaa 9999 99:99:99 AAA");
    const std::vector<std::string> lines{"X-A: 1"};
    // The date may tick between the builder and the expectation; build twice.
    auto same = [&](auto build, const std::string& want) {
        // Takes a callable and not a finished text, because the answer has to be built again when
        // the first one differs.
        std::string got = build();
        if (got != want)
            got = build();
        EXPECT_EQ(got, want);
    };
    same([&] { return Text(H::CreateHttpHandle_200("text/html", 12, "abc", kLastModified, true, true, lines)); },
         "HTTP/1.1 200 OK\r\n" + date +
             "Content-Type: text/html\r\nContent-Length: 12\r\nLast-Modified: Tue, 15 Nov 1994 08:12:31 "
             "GMT\r\nContent-Encoding: gzip\r\nETag: abc\r\nX-A: 1\r\nKeep-Alive: timeout=10\r\n\r\n");
    // An empty tag drops the ETag line altogether, and with both flags false there is no
    // Content-Encoding line and the connection closes.
    same([&] { return Text(H::CreateHttpHandle_200("text/css", 0, "", kLastModified, false, false, {})); },
         "HTTP/1.1 200 OK\r\n" + date +
             "Content-Type: text/css\r\nContent-Length: 0\r\nLast-Modified: Tue, 15 Nov 1994 08:12:31 "
             "GMT\r\nConnection: close\r\n\r\n");
    // The arguments are first byte, length and total size: 10 and 5 of 100 give the inclusive
    // range 10-14, since the last byte is 10 + 5 - 1.
    same([&] { return H::CreateHttpHandle_206("image/png", 10, 5, 100, "e1", kLastModified, true, lines); },
         "HTTP/1.1 206 Partial content\r\n" + date +
             "Accept-Ranges: bytes\r\nContent-Type: image/png\r\nContent-Length: 5\r\nContent-Range: bytes "
             "10-14/100\r\nKeep-Alive: timeout=10\r\nX-A: 1\r\nETag: e1\r\nLast-Modified: Tue, 15 Nov 1994 "
             "08:12:31 GMT\r\n\r\n");
    same([&] { return Text(H::CreateHttpHandle304("e1", kLastModified, false)); },
         "HTTP/1.1 304 Not Modified\r\n" + date +
             "Server: Qel\r\nAccept-Ranges: bytes\r\nLast-Modified: Tue, 15 Nov 1994 08:12:31 GMT\r\nETag: "
             "\"e1\"\r\nConnection: close\r\n\r\n");
    // The tag and header lines the 200 would have carried.
    const std::vector<std::string> vary = {"Vary: Accept-Encoding"};
    // The last argument turns the tag into a weak one with the W/ prefix; the extra header lines
    // go between the tag and the connection line.
    same([&] { return Text(H::CreateHttpHandle304("e1", kLastModified, true, vary, true)); },
         "HTTP/1.1 304 Not Modified\r\n" + date +
             "Server: Qel\r\nAccept-Ranges: bytes\r\nLast-Modified: Tue, 15 Nov 1994 08:12:31 GMT\r\nETag: "
             "W/\"e1\"\r\nVary: Accept-Encoding\r\nKeep-Alive: timeout=10\r\n\r\n");
}

TEST(HttpdHttpHandles, StatusPageShowsTheUptime)
{
    TimeHelper::Update();
    // Puts the start three seconds before the cached time, which the page must show as 00:00:03.
    QelHttpdMain::StartTimeSec = TimeHelper::NowMsec() / 1000 - 3;
    const std::string page = Text(H::Welcome());
    // The start time is static and outlives this test, so it is put back to 0 as soon as the page
    // is built.
    QelHttpdMain::StartTimeSec = 0;
    EXPECT_EQ(page.substr(0, 63), "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nConnection: close\r\n\r\n");
    EXPECT_NE(page.find("Qel web server uptime: 0 days, 00:00:03</p></body></html>\r\n"), std::string::npos);
}

TEST(Mime, ConfigFileReplacesTheBuiltInTable)
{
    TempDir dir;
    // Extensions lose a leading dot and their case, blanks and tabs are trimmed, and # or //
    // starts a comment. The css line has no type left once its comment is cut, so it adds nothing.
    // Of the two svg lines the later one wins. The last three lines, with an empty extension, a
    // slash or a lone dot, are dropped.
    dir.Write("mime.conf",
              "# types\n"
              ".JS : application/javascript // the script type\n"
              "css: #text/css\n"
              "\tpng\t:\timage/png # comment\n"
              "svg: image/svg+xml\n"
              "svg: image/svg\n"
              ":text/plain\n"
              "/x: a/b\n"
              ".: a/b\n");
    const MimeTable table = MimeTable::Load(dir.Dir());
    const struct {
        const char* ext;
        const char* type;
    } cases[] = {
        {"js", "application/javascript"}, {"JS", "application/javascript"}, {"png", "image/png"},
        {"svg", "image/svg"},             {"css", "application/octet-stream"}, {"html", "application/octet-stream"},
        {"", "application/octet-stream"},
    };
    // html is unknown here although the built-in table has it: a config file replaces that table
    // and is not merged into it. Lookups ignore case too.
    for (const auto& c : cases)
        EXPECT_EQ(table.HttpContentTypeFromFileExt(c.ext), c.type) << c.ext;
    // Only js, png and svg remain, which also shows that the rejected lines left no entries.
    EXPECT_EQ(table.Size(), 3u);
}

TEST(Mime, BuiltInTableWithoutConfigFile)
{
    TempDir dir;
    const MimeTable table = MimeTable::Load(dir.Dir());
    const struct {
        const char* ext;
        const char* type;
    } cases[] = {
        {"ipa", "application/iphone-package-archive"}, {"wmv", "audio/wav"}, {"HTML", "text/html"},
        {"xap", "application/x-silverlight-app"},      {"sisx", "application/vnd.symbian.epoc/x-sisx-app"},
        {"unknown", "application/octet-stream"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(table.HttpContentTypeFromFileExt(c.ext), c.type) << c.ext;
    EXPECT_EQ(table.Size(), 141u);
    // No directory at all gives the same table as a directory without the config file.
    EXPECT_EQ(MimeTable::Load(std::nullopt).Size(), 141u);
}
