/*
 * Writes small site files into temporary directories, loads them through HttpdSiteConfig or
 * SitesInfo, and compares the parsed fields, load warnings and exception texts with what each line
 * of the file should give. The single-site tests are mostly tables whose rows hold the file text
 * and the expected outcome. The name of the written file becomes the site name, so it turns up in
 * socket paths, environment variable names and messages. An AppHostPortTable goes into each load
 * and may be read as well as filled by it. The last two tests cover a whole directory of sites and
 * the rule for sharing a port.
 */
#include "unit/httpd/TempDir.h"

#include "common/QelFuncs.h"
#include "common/QelFuncsBytes.h"
#include "httpd/sites/AppHostPortTable.h"
#include "httpd/sites/HttpdSiteConfig.h"
#include "httpd/sites/SitesInfo.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <stdexcept>

using namespace QelHttpd;
using namespace QelHttpd::Httpd;
using Strings = std::vector<std::string>;

namespace {

// Expectations append relative names straight to this, as in Root() + "www/", so they rely on the
// returned path ending in a slash.
std::string Root() { return QelCommon::QelFuncs::GetQelRootPath().value(); }

// One row of the Keys table: the text is written as a site file, loaded with the launcher port
// already in the port table, and the resulting config is handed to check.
struct SiteCase {
    const char* name;
    const char* file;
    uint16_t launcherPort;  // command 16 port of the site, 0 = none
    std::function<void(const HttpdSiteConfig&)> check;
};

}  // namespace

// Each row gets its own directory and port table, so no row sees what an earlier one left behind.
TEST(HttpdSiteConfig, Keys)
{
    // The generic lambdas take auto&, which deduces a const config because std::function passes it
    // on as a const reference.
    const SiteCase cases[] = {
        {"port 0", "port=0", 0, [](auto& c) { EXPECT_EQ(c.SitePort(), 80); }},
        {"port 65535", "port=65535", 0, [](auto& c) { EXPECT_EQ(c.SitePort(), 80); }},
        {"port word", "port=http", 0, [](auto& c) { EXPECT_EQ(c.SitePort(), 80); }},
        {"port 65534", "port= 65534 ", 0, [](auto& c) { EXPECT_EQ(c.SitePort(), 65534); }},
        {"keys in any case are one key", "Port=81\nport=82", 0, [](auto& c) { EXPECT_EQ(c.SitePort(), 82); }},
        {"root none", "root=none", 0,
         [](auto& c) {
             EXPECT_EQ(c.SiteVirtualRoot(), "/");
             EXPECT_TRUE(c.NotRootPath());
         }},
        {"root virtual path and none", "root=app:NoNe", 0,
         [](auto& c) {
             // The part before the colon is the virtual root and gains the slashes it lacks, so
             // app becomes /app/. The word none after it counts in any case.
             EXPECT_EQ(c.SiteVirtualRoot(), "/app/");
             EXPECT_EQ(c.Def_pRoot, "");
             EXPECT_TRUE(c.NotRootPath());
         }},
        {"root relative directory", "root=www", 0,
         [](auto& c) {
             // Without a colon or blank the value is the directory alone. The virtual root stays
             // "/", and the relative www becomes Root() + "www/".
             EXPECT_EQ(c.SiteVirtualRoot(), "/");
             EXPECT_EQ(c.Def_pRoot, Root() + "www/");
             EXPECT_FALSE(c.NotRootPath());
             // An installation may or may not have a www folder, so the expectation asks the file
             // system instead of fixing an answer.
             EXPECT_EQ(c.RootMissing(), !std::filesystem::is_directory(Root() + "www"));
         }},
        {"root blank separates", "root=/v /tmp/x", 0,
         [](auto& c) {
             EXPECT_EQ(c.SiteVirtualRoot(), "/v/");
             EXPECT_EQ(c.Def_pRoot, "/tmp/x/");
         }},
        {"missing root directory: no root, never the installation root", "root=/:/nonexistent/qel-dir", 0,
         [](auto& c) {
             // Falling back to the installation root here would expose its files through the site,
             // so a named directory that is absent must give an empty root path.
             EXPECT_EQ(c.SiteRootPath(), "");
             EXPECT_TRUE(c.RootMissing());
             EXPECT_FALSE(c.HasAspNetBridge());
             // ASSERT ends the lambda on a wrong count, before the next line indexes into the
             // vector.
             ASSERT_EQ(c.LoadWarnings().size(), 1u);
             EXPECT_NE(c.LoadWarnings()[0].find("/nonexistent/qel-dir/ of site site does not exist"), std::string::npos)
                 << c.LoadWarnings()[0];
         }},
        {"no root line: no root", "port=81", 0,
         [](auto& c) {
             EXPECT_EQ(c.SiteRootPath(), "");
             // RootMissing is true for an absent root line as well as for an absent directory;
             // only the warning text tells the two apart.
             EXPECT_TRUE(c.RootMissing());
             ASSERT_EQ(c.LoadWarnings().size(), 1u);
             EXPECT_NE(c.LoadWarnings()[0].find("names no root folder"), std::string::npos);
         }},
        {"root none: no root and no warning", "root=none", 0,
         [](auto& c) {
             EXPECT_EQ(c.SiteRootPath(), "");
             // The path is empty here too, but the file asked for that, so it does not count as
             // missing.
             EXPECT_FALSE(c.RootMissing());
             EXPECT_TRUE(c.LoadWarnings().empty());
         }},
        {"addr localhost", "addr=localhost", 0,
         [](auto& c) { EXPECT_EQ(c.SiteIpAddress, QelCommon::QelFuncs::IpAddressToNetAddress("127.0.0.1")); }},
        {"addr any keeps the address", "addr=10.1.2.3\naddress=any", 0,
         [](auto& c) { EXPECT_EQ(c.SiteIpAddress, QelCommon::QelFuncs::IpAddressToNetAddress("10.1.2.3")); }},
        {"addr host name", "addr=www.example.com", 0, [](auto& c) { EXPECT_EQ(c.SiteIpAddress, 0); }},
        {"usegzip false keeps gzip, keepalive on turns it off", "usegzip=false\nkeepalive=on", 0,
         [](auto& c) {
             EXPECT_TRUE(c.SiteUseGZipCompress);
             EXPECT_FALSE(c.SiteKeepAlive);
         }},
        {"hosts and lists", "hosts=a.com, b.com;\nindexes= index.html ,,default.htm\ndenyfrom=1.2.3.4;5.6.7.8", 0,
         [](auto& c) {
             // The hosts list keeps the empty piece after its trailing semicolon, while the
             // indexes list below drops the one between its two commas. Both commas and semicolons
             // separate items.
             EXPECT_EQ(c.SiteHosts(), (Strings{"a.com", "b.com", ""}));
             EXPECT_EQ(c.SiteIndexPages(), (Strings{"index.html", "default.htm"}));
             EXPECT_EQ(c.SiteDenyFromList(), (Strings{"1.2.3.4", "5.6.7.8"}));
             // No allowfrom line was given, so the default lets everyone in.
             EXPECT_EQ(c.SiteAllowFromList(), Strings{"*"});
         }},
        {"fastcgi tcp", "fastcgi=.PHP,.Php5|tcp:127.0.0.1", 0,
         [](auto& c) {
             ASSERT_EQ(c.SiteFastCgiList.size(), 1u);
             const auto& f = c.SiteFastCgiList[0];
             // Extensions are lower-cased and keep their leading dot.
             EXPECT_EQ(f.PageExt, (Strings{".php", ".php5"}));
             EXPECT_EQ(f.FcgiType, FCgiConnectType::TCP);
             EXPECT_EQ(f.IPOrDomain, "127.0.0.1");
             // The line gives an address without a port, which yields 9000.
             EXPECT_EQ(f.Port, 9000);
         }},
        {"fastcgi socket", "fastcgi=php|SOCKET: /run/php.sock", 0,
         [](auto& c) {
             ASSERT_EQ(c.SiteFastCgiList.size(), 1u);
             // The connection word is accepted in any case, and the blank after its colon is not
             // part of the socket path.
             EXPECT_EQ(c.SiteFastCgiList[0].FcgiType, FCgiConnectType::UNIX);
             EXPECT_EQ(c.SiteFastCgiList[0].SockPath, "/run/php.sock");
         }},
        {"apphost auto and a port", "apphost={port=auto,8001}", 9000,
         [](auto& c) {
             // The word auto is replaced by the launcher port, 9000, which the loop below put into
             // the table; the explicit 8001 follows in the order written.
             EXPECT_EQ(c.BridgePort, (std::vector<int32_t>{9000, 8001}));
             EXPECT_TRUE(c.NotRootPath());
             // A Unix socket path is offered only when no port is left, as the next row shows.
             EXPECT_FALSE(c.BridgeUnixPath());
         }},
        {"apphost empty without launcher port", "apphost={}", 0,
         [](auto& c) {
             EXPECT_TRUE(c.BridgePort.empty());
             // With no usable port the bridge falls back to a socket whose name ends in the site
             // name, here the file name "site".
             EXPECT_EQ(c.BridgeUnixPath(), "/tmp/qel_dotnet_core-site");
         }},
        {"apphost sees the port of the file only when port comes first", "apphost={port=8001}\nport=8001", 0,
         [](auto& c) {
             // No port line had been read when the apphost box was, so 8001 was not yet known as
             // the site's own port and stays in the list.
             EXPECT_EQ(c.SitePort(), 8001);
             EXPECT_EQ(c.BridgePort, std::vector<int32_t>{8001});
         }},
        {"apphost skips the site port, all port lines read first", "port=8001\napphost={port=8002}\nport=8002", 0,
         [](auto& c) {
             // The first port line already brings in the last port value of the file, 8002. The
             // apphost box after it therefore drops 8002, although the line port=8002 stands below
             // the box, and the socket path takes over.
             EXPECT_EQ(c.SitePort(), 8002);
             EXPECT_TRUE(c.BridgePort.empty());
             EXPECT_EQ(c.BridgeUnixPath(), "/tmp/qel_dotnet_core-site");
         }},
        {"app.port rules", "port=8080\napp.port=9,8080;8081\napp.port=70000", 0,
         [](auto& c) {
             // Of the four values, 9 and 70000 are refused as ports and 8080 is the site's own,
             // which leaves 8081.
             EXPECT_EQ(c.BridgePort, std::vector<int32_t>{8081});
             EXPECT_TRUE(c.NotRootPath());
         }},
        {"app.port after port sees the final site port", "app.port=8081\nport=8081", 0,
         [](auto& c) { EXPECT_EQ(c.BridgePort, std::vector<int32_t>{8081}); }},
        {"response headers", "responsehandler.add=Server: x\nresponsehandler.add=\"X-Frame-Options : DENY\"", 0,
         [](auto& c) { EXPECT_EQ(c.RespHandlers, Strings{"X-Frame-Options: DENY"}); }},
        {"response headers need token names and clean values",
         "responsehandler.add=Bad Name: v\nresponsehandler.add=X-A: a\x01z\nresponsehandler.add=X-B: a\tb", 0,
         [](auto& c) { EXPECT_EQ(c.RespHandlers, Strings{"X-B: a\tb"}); }},
        {"ssl box with one item", "ssl={certificate=a.pem}", 0,
         [](auto& c) {
             // A box with a certificate alone sets neither field, unlike the separate
             // ssl.certificate line, which is kept.
             EXPECT_TRUE(c.SslCertificate.empty());
             EXPECT_TRUE(c.SslCertificateKey.empty());
         }},
        {"ssl box with certificate and key, files taken from the installation root",
         "ssl={certificate=a.pem;CertificateKey=/etc/a.key;protocol=tls12}", 0,
         [](auto& c) {
             // A relative file name is resolved against the installation root and an absolute one
             // is taken as written, so a.pem moves under Root() and /etc/a.key stays.
             EXPECT_EQ(c.SslCertificate, Strings{Root() + "a.pem"});
             EXPECT_EQ(c.SslCertificateKey, Strings{"/etc/a.key"});
             EXPECT_EQ(c.SslProtocol, "tls12");
         }},
        {"ssl box items trimmed, unknown items warned",
         "ssl = {certificate = certs/b.pem; certificatekey= certs/b.key ; ciphers=HIGH; bogus}", 0,
         [](auto& c) {
             EXPECT_EQ(c.SslCertificate, Strings{Root() + "certs/b.pem"});
             EXPECT_EQ(c.SslCertificateKey, Strings{Root() + "certs/b.key"});
             ASSERT_EQ(c.LoadWarnings().size(), 2u);  // the box and the missing root
             // Both unknown items share one warning, quoted in the order of the file.
             EXPECT_NE(c.LoadWarnings()[0].find("'ciphers=HIGH', 'bogus'"), std::string::npos) << c.LoadWarnings()[0];
         }},
        {"ssl lines and fastcgi socket relative to the installation root",
         "ssl.certificate = certs/c.pem \nssl.certificatekey=/k/c.key\nfastcgi=php|socket:run/php.sock", 0,
         [](auto& c) {
             EXPECT_EQ(c.SslCertificate, Strings{Root() + "certs/c.pem"});
             EXPECT_EQ(c.SslCertificateKey, Strings{"/k/c.key"});
             ASSERT_EQ(c.SiteFastCgiList.size(), 1u);
             EXPECT_EQ(c.SiteFastCgiList[0].SockPath, Root() + "run/php.sock");
         }},
        {"a plain site with a certificate and no key is warned, not refused", "ssl.certificate=a.pem", 0,
         [](auto& c) {
             // The missing root is noted first, so the certificate warning sits at index 1.
             ASSERT_EQ(c.LoadWarnings().size(), 2u);
             EXPECT_NE(c.LoadWarnings()[1].find("a certificate but no certificatekey"), std::string::npos);
         }},
        {"an application host needs no root folder", "apphost={}", 0,
         [](auto& c) {
             EXPECT_TRUE(c.LoadWarnings().empty());
             EXPECT_TRUE(c.HasAppHost());
             // The application host takes the place of the ASP.NET bridge; a site does not get
             // both.
             EXPECT_FALSE(c.HasAspNetBridge());
         }},
        {"denydirs before root", "denydirs=/app/secret, ~/bin, data\nroot=/app/:/tmp", 0,
         [](auto& c) { EXPECT_EQ(c.SiteDenyDirs(), (Strings{"secret", "bin", "data"})); }},
        {"denydirs after root", "root=/app/:/tmp\ndenydirs=/app/secret", 0,
         [](auto& c) { EXPECT_EQ(c.SiteDenyDirs(), Strings{"secret"}); }},
        {"aspnet extensions", "aspnet.exts=.ASPX, .Foo; foo ;bar", 0,
         [](auto& c) { EXPECT_EQ(c.SiteAspxFileExt(), (Strings{"foo", "bar"})); }},
        {"nolog and nofile", "nolog=yes\nnofile=  \nnofileto=/index.php", 0,
         [](auto& c) {
             EXPECT_TRUE(c.SiteNotWriteLog);
             EXPECT_EQ(c.SiteNoFileRouteTo, "/index.php");
         }},
    };
    for (const auto& c : cases) {
        // The trace adds the row's name to failures raised inside the check lambdas, which
        // otherwise show only a line.
        SCOPED_TRACE(c.name);
        TempDir dir;
        // The file name is what SiteName returns, so renaming it would break the rows that expect
        // "site" in a path or message.
        const std::string path = dir.Write("site", c.file);
        AppHostPortTable ports;
        // Zero stands for no launcher port, and the table then stays empty instead of holding a
        // port 0.
        if (c.launcherPort)
            ports.TryAdd("site", c.launcherPort);
        const HttpdSiteConfig config(path, ports);
        EXPECT_EQ(config.SiteName(), "site");
        c.check(config);
    }
}

// An HTTPS site needs both certificate and key, so one without the other must throw. A plain site
// with the same gap loads with a warning, as in the Keys table.
TEST(HttpdSiteConfig, HttpsSiteWithHalfItsSslSettingsIsRefused)
{
    // One half is a plain line with only the certificate, the other a box with only the key, so
    // both spellings and both gaps are covered.
    for (const char* half : {"ssl.certificate=a.pem", "ssl = {certificatekey=a.key; protocol=tls13}"}) {
        TempDir dir;
        const std::string path = dir.Write("tls", std::string("usehttps=on\n") + half);
        AppHostPortTable ports;
        try {
            HttpdSiteConfig config(path, ports);
            // ADD_FAILURE records the failure and carries on, so the second half is still tried.
            ADD_FAILURE() << half << ": loaded";
        } catch (const std::runtime_error& e) {
            const std::string what = e.what();
            // rfind with position 0 can match only at the start, which makes this a starts-with
            // check.
            EXPECT_EQ(what.rfind("Site file " + path + ": the ssl settings name a ", 0), 0u) << what;
            EXPECT_TRUE(what.ends_with("; the site is not loaded.")) << what;
        }
    }
}

// Follows a port from the environment into the config and the port table, then checks that a
// second load still finds it.
TEST(HttpdSiteConfig, ApplicationHostPortFromTheEnvironment)
{
    TempDir dir;
    const std::string path = dir.Write("envsite", "apphost={port=0}");
    AppHostPortTable ports;
    ::setenv("APPHOST_PORT_envsite", " 7001 ", 1);
    const HttpdSiteConfig config(path, ports);
    // The variable's name ends in the site name, and the blanks around its value are trimmed.
    EXPECT_EQ(config.AppHostPort, 7001);
    EXPECT_EQ(config.BridgePort, std::vector<int32_t>{7001});
    // Loading stores the port in the shared table, so later loads do not depend on the variable.
    EXPECT_EQ(ports.TryGet("envsite"), 7001);
    // The variable is removed once read, which also keeps it from leaking into other tests of this
    // process.
    EXPECT_EQ(std::getenv("APPHOST_PORT_envsite"), nullptr);
    ports.TryAdd("envsite", 7002);
    // The variable is gone by now, so this second load can get 7001 only from the table, where the
    // later TryAdd of 7002 changed nothing.
    EXPECT_EQ(HttpdSiteConfig(path, ports).AppHostPort, 7001) << "the first port stays";
}

TEST(HttpdSiteConfig, RefusedFiles)
{
    TempDir dir;
    AppHostPortTable ports;
    const std::string missing = dir.Dir() + "nosuch";
    try {
        HttpdSiteConfig config(missing, ports);
        // FAIL returns from the test and does not throw, so the handler below cannot swallow it.
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "Can't found \"" + missing + "\"");
    }
    // The exception type tells the causes apart: a blank path is invalid_argument, a root with
    // only a blank after its colon is out_of_range, and an absent file is runtime_error.
    EXPECT_THROW(HttpdSiteConfig(" ", ports), std::invalid_argument);
    EXPECT_THROW(HttpdSiteConfig(dir.Write("bad", "root='/app/: '"), ports), std::out_of_range);
}

// Unknown keys and malformed values are kept as the defaults say and each
// noted once, with the file, the line and the key.
TEST(HttpdSiteConfig, MistakesAreNotedWithFileLineAndKey)
{
    struct Case {
        const char* name;
        const char* line;  // written as line 3, after a root and a comment
        const char* expect;  // in the one warning; null: no warning
    };
    const Case cases[] = {
        {"unknown key", "hots = two.test", "line 3, key 'hots': unknown key"},
        {"misspelt key", "usegizp = true", "line 3, key 'usegizp': unknown key"},
        {"port out of range", "port = 80855", "line 3, key 'port': '80855' is not a port number"},
        {"boolean word", "nolog = maybe", "line 3, key 'nolog': 'maybe' is not one of"},
        {"keepalive on", "keepalive = on", "line 3, key 'keepalive': 'on' turns keep-alive off"},
        {"address", "addr = www.example.com", "line 3, key 'addr': 'www.example.com' is not an IPv4"},
        {"ssl box", "ssl = {certificate=a.pem}", "line 3, key 'ssl': "},
        {"response header", "responsehandler.add = Server: x", "line 3, key 'responsehandler.add': "},
        {"rewrite", "rewrite = onlyone", "line 3, key 'rewrite': 'onlyone' is not a rule"},
        {"rewrite, three parts", "rewrite = ^/a /b /c", "line 3, key 'rewrite': '^/a /b /c' is not a rule"},
        // A pattern that does not compile is named with the compiler's own
        // reason and where in the pattern (without "/i") it failed.
        {"rewrite pattern", "rewrite = ^/(a /x",
         "line 3, key 'rewrite': '^/(a /x' has a pattern that does not compile: missing closing parenthesis at "
         "offset 4 of '^/(a'"},
        {"rewrite pattern, any case", "rewrite = ^/a)b/i /x",
         "line 3, key 'rewrite': '^/a)b/i /x' has a pattern that does not compile: unmatched closing parenthesis at "
         "offset 3 of '^/a)b'"},
        {"app port", "app.port = 9", "line 3, key 'app.port': '9' has a port"},
        {"worker count", "aspnet.workers = many", "line 3, key 'aspnet.workers': 'many' is not a whole number"},
        {"worker key", "aspnet.workers = 2", nullptr},
        {"worker user", "User = www-data", nullptr},
        {"known key", "usegzip = false", nullptr},
        {"fastcgi", "fastcgi = php|tcp:127.0.0.1:9001", nullptr},
        {"proxy", "proxy = /api/ http://127.0.0.1:9/", nullptr},
    };
    TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The existing folder /tmp keeps the missing-root warning away, so the tested line
        // accounts for the one warning expected. The comment line still counts, which makes the
        // tested line number 3.
        const std::string path = dir.Write("noted", std::string("root = /:/tmp\n# comment\n") + c.line + "\n");
        AppHostPortTable ports;
        const HttpdSiteConfig config(path, ports);
        if (c.expect == nullptr) {
            // The streamed part runs only when the expectation fails, so front() is not called on
            // an empty list.
            EXPECT_TRUE(config.LoadWarnings().empty()) << config.LoadWarnings().front();
            continue;
        }
        ASSERT_EQ(config.LoadWarnings().size(), 1u);
        const std::string& w = config.LoadWarnings()[0];
        EXPECT_NE(w.find("site file " + path + ", " + c.expect), std::string::npos) << w;
    }
}

// A fastcgi or proxy line that does not parse refuses the file, naming the
// file, the line and what is wrong.
TEST(HttpdSiteConfig, UnparsableFastCgiOrProxyRefusesTheFile)
{
    // Each entry breaks one thing: the separator, the socket path, the connection word, a port
    // with a letter in it, or the proxy target.
    const char* lines[] = {
        "fastcgi = php socket:/run/php.sock",  // the '|' missing
        "fastcgi = php|socket:",
        "fastcgi = php|unix:/run/php.sock",
        "fastcgi = php|tcp:127.0.0.1:90x",
        "proxy = /api/ x",
        "proxy = /api/ http://127.0.0.1:port/",
        "reproxy = /api/",
    };
    TempDir dir;
    for (const char* line : lines) {
        SCOPED_TRACE(line);
        const std::string path = dir.Write("refused", std::string("root = /:/tmp\n\n") + line + "\n");
        AppHostPortTable ports;
        try {
            HttpdSiteConfig config(path, ports);
            ADD_FAILURE() << "accepted";
        } catch (const std::runtime_error& e) {
            const std::string what = e.what();
            EXPECT_EQ(what.rfind("Site file " + path + ", line 3: ", 0), 0u) << what;
            EXPECT_NE(what.find("not loaded"), std::string::npos) << what;
        }
    }
}

// Five files are written but only two are sites: names that start with a dot or start or end with
// a tilde are passed over.
TEST(SitesInfo, ListsSiteFilesAndRefusesAPortClash)
{
    TempDir dir;
    dir.Write("one", "port=8080");
    dir.Write("two", "port=8081\nusehttps=on");
    dir.Write(".hidden", "port=1");
    dir.Write("backup~", "port=2");
    dir.Write("~lock", "port=3");
    const SitesInfo info(dir.Dir());
    EXPECT_EQ(info.SiteCount(), 2);
    // Sites are matched by name because the order of a directory listing is not fixed.
    for (const auto& s : info.Sites())
        EXPECT_EQ(s.Port, s.SiteName == "one" ? 8080 : 8081) << s.SiteName;

    // Plain HTTP on 8081 clashes with site two, which serves HTTPS on the same port.
    dir.Write("three", "port=8081");
    try {
        SitesInfo clash(dir.Dir());
        FAIL() << "no clash reported";
    } catch (const std::runtime_error& e) {
        const std::string msg = e.what();
        // Either site may be read first. The message names the later one and the protocol of the
        // earlier: three after two reports HTTPS, two after three reports HTTP.
        EXPECT_TRUE(msg == "* three: Port number '8081' has been used by HTTPS." ||
                    msg == "* two: Port number '8081' has been used by HTTP.")
            << msg;
    }
    EXPECT_THROW(SitesInfo(dir.Dir() + "nosuch"), std::runtime_error);
    EXPECT_THROW(SitesInfo(""), std::invalid_argument);
}

// Sites may share a port as long as they agree on HTTPS or plain HTTP.
TEST(SitesInfo, PortClashCheckForOneSite)
{
    const std::vector<SitePortInfo> loaded{{"a", 443, true}, {"b", 80, false}};
    EXPECT_NO_THROW(SitesInfo::CheckPortClash({"c", 443, true}, loaded));
    // The entry with the same name is left out of the comparison, so site a may switch port 443
    // from HTTPS to plain HTTP.
    EXPECT_NO_THROW(SitesInfo::CheckPortClash({"a", 443, false}, loaded)) << "a reload replaces the site itself";
    try {
        SitesInfo::CheckPortClash({"c", 443, false}, loaded);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "* c: Port number '443' has been used by HTTPS.");
    }
}
