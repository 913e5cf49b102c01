/*
 * Checks how one "virtual path = target URI" line becomes a ReproxyItem, and which lines give no
 * item at all. The first test fixes the defaults of a new record. The second compares the parsed
 * fields row by row and also checks that the fields a line cannot set keep those defaults. The
 * last lists lines that Parse must refuse by returning an empty optional.
 */
#include "common/ReproxyItem.h"

#include <gtest/gtest.h>

using QelCommon::SiteConfig::ReproxyItem;

TEST(ReproxyItem, NewRecord)
{
    const ReproxyItem item;
    EXPECT_EQ(item.VirtualPath, "");
    EXPECT_EQ(item.TargetIP, "");
    EXPECT_EQ(item.TargetHost, "");
    EXPECT_EQ(item.TargetProtocol, "http");
    EXPECT_EQ(item.TargetPath, "/");
    EXPECT_EQ(item.TargetPort, 80);
    EXPECT_FALSE(item.HostFixed);
    EXPECT_FALSE(item.HostPortFixed);
}

TEST(ReproxyItem, Parse)
{
    // Only the fields that differ between rows are listed. Expected paths end in a slash even when
    // the line has none, so "/v1" becomes "/v1/"; query and fragment are dropped, while escapes
    // such as "%20" stay encoded. A missing or empty port takes the scheme's default, -1 where
    // none is known, but a written 0 is kept. Scheme and host come out in lower case, user info is
    // left out, and IPv6 hosts lose their brackets.
    struct Case {
        const char* line;
        const char* virt;
        const char* protocol;
        const char* host;
        int32_t port;
        const char* path;
    } const cases[] = {
        // Blanks around both parts.
        {" /api/ = http://example.com/v1 ", "/api/", "http", "example.com", 80, "/v1/"},
        {"/a=http://h/x?k=v", "/a", "http", "h", 80, "/x/"},  // the first "=" splits
        // Scheme, host and port.
        {"/=https://Example.COM", "/", "https", "example.com", 443, "/"},
        {"/=HTTP://h:8080/p/", "/", "http", "h", 8080, "/p/"},
        {"/=http://h:/p", "/", "http", "h", 80, "/p/"},
        {"/=ws://h", "/", "ws", "h", 80, "/"},
        {"/=wss://h", "/", "wss", "h", 443, "/"},
        {"/=ftp://h", "/", "ftp", "h", 21, "/"},
        {"/=gopher://h", "/", "gopher", "h", -1, "/"},
        {"/=http://h:0", "/", "http", "h", 0, "/"},
        {"/=http://h:65535", "/", "http", "h", 65535, "/"},
        {"/=http://user:pw@h:81/", "/", "http", "h", 81, "/"},
        {"/=http://127.0.0.1:9000/", "/", "http", "127.0.0.1", 9000, "/"},
        {"/=http://[::1]:8443/x", "/", "http", "::1", 8443, "/x/"},
        {"/=http://[FE80::1]/", "/", "http", "fe80::1", 80, "/"},
        // Path, query and fragment.
        {"/=http://h/a%20b", "/", "http", "h", 80, "/a%20b/"},
        {"/=http://h/p?q=1#frag", "/", "http", "h", 80, "/p/"},
        {"/=http://h?q", "/", "http", "h", 80, "/"},
        {"/=http://h#f", "/", "http", "h", 80, "/"},
    };
    for (const Case& c : cases) {
        const auto item = ReproxyItem::Parse(c.line);
        // Must be an ASSERT, because the lines below dereference the optional.
        ASSERT_TRUE(item.has_value()) << c.line;
        EXPECT_EQ(item->VirtualPath, c.virt) << c.line;
        EXPECT_EQ(item->TargetProtocol, c.protocol) << c.line;
        EXPECT_EQ(item->TargetHost, c.host) << c.line;
        EXPECT_EQ(item->TargetPort, c.port) << c.line;
        EXPECT_EQ(item->TargetPath, c.path) << c.line;
        EXPECT_EQ(item->TargetIP, "") << c.line;
        EXPECT_FALSE(item->HostFixed) << c.line;
        EXPECT_FALSE(item->HostPortFixed) << c.line;
    }
}

TEST(ReproxyItem, ParseRefuses)
{
    // Each line breaks one rule close to a form that Parse accepts: 65536 is one above the highest
    // port, "%2" is an escape cut short, and "http:/h" lacks the second slash before the host. One
    // refused part refuses the whole line.
    const char* const lines[] = {
        // Where the "=" is, and whether there is one.
        "",
        "/api/ http://example.com/",
        "=http://example.com/",
        "/api/=",
        "/api/ = ",  // "=" not last, but the target is empty
        // Scheme, host and port.
        "/=http://h:65536",
        "/=http://h:-1",
        "/=http://h:+1",
        "/=http://h:8x",
        "/=http://[::1",
        "/=http://[::1]x/",
        "/=http://[nothex]/",
        // Path, query and fragment.
        "/=http://h/a%2",
        "/=http://h/a%zz",
        // No absolute URI.
        "/=example.com/",
        "/=/relative/path",
        "/=http:/h",
        "/=http://",
        "/=http://:80/",
        "/=1http://h",
        "/=ht tp://h",
        "/=http://h h/",
        "/=http://h/a b",
        "/=http://h/<x>",
        "/=mailto:someone@example.com",
    };
    for (const char* line : lines)
        EXPECT_FALSE(ReproxyItem::Parse(line).has_value()) << line;
}
