// Per-context state of the worker: the record pool, the default-page and
// map-path caches, and web.config reading.
#include "unit/aspd/AppSiteFixture.h"

#include "aspd/hosting/HttpException.h"
#include "aspd/hosting/HttpStatusDescription.h"
#include "aspd/hosting/WebConfiguration.h"
#include "aspd/requests/AspNetMapPathCache.h"
#include "aspd/requests/AspNetWorkerRequest.h"
#include "aspd/requests/DefaultPage.h"
#include "aspd/requests/RequestData.h"

using namespace QelAspd::AspxCore;
using namespace AspdTest;

TEST(AspdState, RecordPool)
{
    auto pool = std::make_shared<RequestData::Pool>();
    // Kept as a plain pointer, so that it is no owner and can later show that the pool gave out
    // the same object.
    RequestData* first = nullptr;
    {
        auto record = pool->GetOne();
        first = record.get();
        record->Verb = "GET";
        record->HttpProtocol = "HTTP/1.1";
        auto second = record;  // the runtime still holds the request
        // One of two owners lets go, so the count stays 0. The record returns to the pool when
        // second ends with the block.
        record.reset();
        EXPECT_EQ(pool->Count(), 0u);
    }
    EXPECT_EQ(pool->Count(), 1u);
    auto again = pool->GetOne();
    // The same object comes back, but emptied: the verb of the earlier request must not show in
    // the next one.
    EXPECT_EQ(again.get(), first);
    EXPECT_TRUE(again->Verb.empty());
    EXPECT_EQ(again->_isSaved.load(), 0);

    // A record outliving its pool is simply freed.
    auto orphan = pool->GetOne();
    pool.reset();
    orphan.reset();

    // A record can also live without a pool. Setting no header at all is refused, while asking for
    // a header it does not have gives an empty string.
    RequestData r;
    EXPECT_THROW(r.SetHeader(std::nullopt), std::invalid_argument);
    EXPECT_EQ(r.GetHeaderValue("Host"), "");
    r.HttpProtocol = "HTTP/1.0";
    EXPECT_FALSE(r.CanKeepAlive());
}

TEST(AspdState, DefaultPageCacheUpkeep)
{
    // The cache reads this variable as its clock, in milliseconds, so the test moves time by
    // adding to it and never sleeps.
    int64_t now = 1000000;
    DefaultPage pages([&] { return now; });
    TestSupport::TempDir dir;
    dir.Write("d/index.html", "x");
    // One entry over the limit. Being too full is not enough for a clearing: enough time must also
    // have passed since the last one.
    pages.FillCacheForTest(DefaultPage::kMaxCached + 1);
    std::string url = "/d/";
    bool redirect = false;
    now += 29000;
    // DefaultCheck rewrites url in place, which is why url is set again before each later call.
    pages.DefaultCheck(dir.Dir() + "d", url, redirect);
    EXPECT_EQ(url, "/d/index.html");
    EXPECT_GT(pages.CachedCount(), DefaultPage::kMaxCached) << "29 s after the last clearing the cache stays";
    now += 2000;
    url = "/d/";
    // The clock now stands at 29000 + 2000 = 31000 ms past the start. The old entries go and this
    // lookup stores its own, hence a count of 1 and not 0.
    pages.DefaultCheck(dir.Dir() + "d", url, redirect);
    EXPECT_EQ(pages.CachedCount(), 1u) << "31 s after it the cache is emptied";

    // Cached: answered without touching the disk.
    std::filesystem::remove_all(dir.path / "d");
    url = "/d/";
    pages.DefaultCheck(dir.Dir() + "d", url, redirect);
    EXPECT_EQ(url, "/d/index.html");
    EXPECT_FALSE(redirect);

    dir.Write("e/default.aspx", "x");
    dir.Write("e/home.page", "x");
    // Without the final slash no default page is looked for: the answer is a redirect to the same
    // path with the slash added.
    url = "/e";
    pages.DefaultCheck(dir.Dir() + "e", url, redirect);
    EXPECT_TRUE(redirect);
    EXPECT_EQ(url, "/e/");
    // Both default.aspx and home.page exist in the directory, so the result shows that the
    // configured name decides.
    pages.SetDefaultPage("home.page");
    url = "/e/";
    pages.DefaultCheck(dir.Dir() + "e", url, redirect);
    EXPECT_EQ(url, "/e/home.page");
}

TEST(AspdState, MapPathCacheKeepsPageIndependentPaths)
{
    AspNetMapPathCache cache;
    // These two paths mean different files for pages in different directories, so a cached answer
    // would be wrong for the next page. Paths from "/" or "~/" do not depend on the page.
    cache.Add("x/y", "/p/x/y");
    cache.Add("./y", "/p/y");
    EXPECT_EQ(cache.Count(), 0u);
    // The loop runs one past the limit and nothing is dropped yet. The next Add finds the cache
    // over its limit, empties it and then stores its own entry, which leaves 1.
    for (size_t i = 0; i <= AspNetMapPathCache::kMaxEntries; ++i)
        cache.Add("/f" + std::to_string(i), "/p/f");
    EXPECT_EQ(cache.Count(), AspNetMapPathCache::kMaxEntries + 1);
    cache.Add("~/new", "/p/new");
    EXPECT_EQ(cache.Count(), 1u);
    EXPECT_EQ(cache.TryGet("~/new").value_or(""), "/p/new");
    EXPECT_FALSE(cache.TryGet("").has_value());
}

TEST(AspdState, MapPathOfAWorkerRequest)
{
    AppSite site;
    auto pool = std::make_shared<RequestData::Pool>();
    auto record = pool->GetOne();
    record->Verb = "GET";
    record->HttpProtocol = "HTTP/1.1";
    // The page lies in /sub/, so "y.txt" and "./y.txt" resolve to sub/y.txt under the root,
    // whereas "/" and "~/" start at the root itself.
    record->PrimitiveUrlPath = "/sub/page.echo";
    AspNetWorkerRequest wr(*site.host, record);
    const std::string root = site.dir.Dir() + "www/";
    EXPECT_EQ(wr.MapPath("~/x/y.txt"), root + "x/y.txt");
    EXPECT_EQ(wr.MapPath("/x/y.txt"), root + "x/y.txt");
    EXPECT_EQ(wr.MapPath("y.txt"), root + "sub/y.txt");
    EXPECT_EQ(wr.MapPath("./y.txt"), root + "sub/y.txt");
    EXPECT_EQ(wr.MapPath("/"), root);
    EXPECT_EQ(wr.MapPath("http://x/"), "http://x/");
    EXPECT_THROW(wr.MapPath("/../etc"), QelAspd::Hosting::HttpException);
    // From /sub/ the first ".." reaches the root and the second leaves it. In the line above a
    // single one is enough, because that path starts at the root.
    EXPECT_THROW(wr.MapPath("../../etc"), QelAspd::Hosting::HttpException);
    EXPECT_EQ(wr.GetFilePathTranslated(), root + "sub/page.echo");
    EXPECT_EQ(wr.GetServerVariable("REMOTE_USER").value_or("<none>"), "");
    EXPECT_EQ(wr.GetServerVariable("gateway_interface").value_or(""), "CGI/1.1");
    EXPECT_EQ(wr.GetServerVariable("https").value_or(""), "off");
    // Each call takes the next number, even on the same request; a caller that needs a stable id
    // has to keep the first one.
    const int64_t a = wr.GetConnectionID();
    EXPECT_EQ(wr.GetConnectionID(), a + 1);
}

TEST(AspdState, WebConfigReading)
{
    TestSupport::TempDir dir;
    std::vector<std::string> log;
    // Gathers the lines in log, so its size after each Load shows whether that file was reported.
    auto sink = [&](const std::string& line) { log.push_back(line); };
    using QelAspd::Hosting::WebConfiguration;

    // An absent file is a normal case: no section is set and nothing is logged.
    const auto none = WebConfiguration::Load(dir.Dir() + "absent.config", sink);
    EXPECT_FALSE(none.HttpHandlers || none.ResponseEncoding || none.CustomErrorsMode);
    EXPECT_TRUE(log.empty());

    // The elements are never closed. Nothing is taken from such a file, and the fault costs one
    // log line instead of an exception.
    const auto broken = WebConfiguration::Load(dir.Write("broken.config", "<configuration><system.web>"), sink);
    EXPECT_FALSE(broken.HttpHandlers.has_value());
    EXPECT_EQ(log.size(), 1u);

    const auto full = WebConfiguration::Load(
        dir.Write("web.config", "<configuration><system.web><globalization responseEncoding=\"ISO-8859-1\"/>"
                                "<customErrors mode=\"On\"/><httpHandlers><add path=\"*.a\" verb=\"GET\" type=\"T\"/>"
                                "</httpHandlers></system.web></configuration>"),
        sink);
    // Fatal on purpose, since the lines below dereference the optional.
    ASSERT_TRUE(full.HttpHandlers.has_value());
    EXPECT_EQ(full.HttpHandlers->size(), 1u);
    EXPECT_EQ((*full.HttpHandlers)[0].Type, "T");
    EXPECT_EQ(WebConfiguration::EncodingWebName(*full.ResponseEncoding).value_or(""), "iso-8859-1");
    EXPECT_FALSE(WebConfiguration::EncodingWebName("klingon").has_value());

    EXPECT_EQ(HttpStatusDescription::Get(404).value_or(""), "Not Found");
    EXPECT_EQ(HttpStatusDescription::Get(509).value_or(""), "Bandwidth Limit Exceeded");
    EXPECT_FALSE(HttpStatusDescription::Get(418).has_value());
}

TEST(AspdState, CustomHeadersFromWebConfig)
{
    // In the first case the later X-A wins, X-B is left out for want of a value, removing the
    // unset X-C does nothing, and attribute names match in any case. The second drops the headers
    // that frame a body. The third finds the section inside a location for ".". none marks the
    // cases where no value at all is returned, as opposed to an empty map.
    struct Case { std::string config; std::map<std::string, std::string> headers; bool none; } cases[] = {
        {R"(<configuration><system.webServer><httpProtocol><customHeaders>
            <add name="X-A" value="1"/><add name="X-A" value="2"/><add name="X-B"/><remove name="X-C"/>
            <add NAME="X-D" Value="d"/></customHeaders></httpProtocol></system.webServer></configuration>)",
         {{"X-A", "2"}, {"X-D", "d"}}, false},
        {R"(<configuration><system.webServer><httpProtocol><customHeaders>
            <add name="Content-Length" value="9"/><add name="transfer-encoding" value="chunked"/><add name="X-Ok" value="1"/>
            </customHeaders></httpProtocol></system.webServer></configuration>)",
         {{"X-Ok", "1"}}, false},
        {R"(<configuration><location path="."><system.webServer><httpProtocol><customHeaders>
            <add name="X-L" value="l"/></customHeaders></httpProtocol></system.webServer></location></configuration>)",
         {{"X-L", "l"}}, false},
        {R"(<configuration><system.webServer><httpProtocol><customHeaders/></httpProtocol></system.webServer></configuration>)",
         {}, true},
        {"<configuration/>", {}, true},
    };
    for (const auto& c : cases) {
        AppSite site(c.config);
        const auto headers = site.host->GetCustomHeadersFromWebConfig();
        EXPECT_EQ(!headers.has_value(), c.none) << c.config;
        // Guards the dereference; the check above has already reported an unexpected absence.
        if (headers) {
            EXPECT_EQ(*headers, c.headers) << c.config;
        }
    }
    // Not well-formed: no sections, one log line, the context still serves.
    AppSite broken("<configuration><system.web>");
    EXPECT_TRUE(broken.LogHas("cannot be read"));
    // With an unreadable file the shared settings fall back to no custom headers and the utf-8
    // charset.
    EXPECT_TRUE(broken.host->Shared().CustomHeaders.empty());
    EXPECT_EQ(broken.host->Shared().CharsetSuffix, "; charset=utf-8");
}

TEST(AspdState, ResponseHeadRules)
{
    AppSite site;
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    UniqueFd client(fds[1]);
    auto pool = std::make_shared<RequestData::Pool>();
    auto record = pool->GetOne();
    record->Verb = "GET";
    record->HttpProtocol = "HTTP/1.1";
    record->PrimitiveUrlPath = "/a.echo";
    record->Socket = std::make_shared<QelNetEngine::Sockets::QelBlockSocket>(fds[0], QelCommon::QelNetAddress(std::string("@p")));
    AspNetWorkerRequest wr(*site.host, record);
    // 99 and 1000 lie just outside the accepted range, and a line break in the reason would start
    // a header line of its own. A refused call leaves the response untouched, so 201 can still be
    // set.
    EXPECT_THROW(wr.SendStatus(99, "Low"), std::out_of_range);
    EXPECT_THROW(wr.SendStatus(1000, "High"), std::out_of_range);
    EXPECT_THROW(wr.SendStatus(200, "OK\r\nX: y"), std::invalid_argument);
    wr.SendStatus(201, "Created");
    // The first value wins and names match in any case: the later length 7 is dropped, and so is
    // the second Connection. The 2 fits the two body bytes sent below.
    wr.SendUnknownResponseHeader("Content-Length", "2");
    wr.SendUnknownResponseHeader("content-length", "7");
    wr.SendUnknownResponseHeader("Connection", "keep-alive");
    wr.SendUnknownResponseHeader("Connection", "close");
    // Replaced by the worker's own Date, so the response carries exactly one.
    wr.SendUnknownResponseHeader("Date", "yesterday");
    wr.SendUnknownResponseHeader("x-aspnetmvc-version", "5");
    // A line break in a value or a space in a name would break the head, so both headers are left
    // out without an error.
    wr.SendUnknownResponseHeader("X-Split", "a\nb");
    wr.SendUnknownResponseHeader("X Space", "v");
    wr.SendUnknownResponseHeader("Content-Type", "text/html; charset=latin1");
    // An index with no known header is logged and skipped; it does not raise.
    wr.SendKnownResponseHeader(99, "x");
    wr.SendResponseFromMemory(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>("ok"), 2), 2);
    wr.EndOfRequest();
    EXPECT_FALSE(record->Socket) << "the connection was handed back";
    EXPECT_EQ(wr.GetHttpVerbName(), "GET") << "the request stays readable after it ended";
    std::string raw(4096, '\0');
    // MSG_WAITALL blocks until 4096 bytes or the end of the stream. The response is shorter, so
    // this returns only because the other end has been closed by now.
    raw.resize(static_cast<size_t>(::recv(client.Get(), raw.data(), raw.size(), MSG_WAITALL)));
    const Response r = Parse(raw);
    EXPECT_EQ(r.statusLine, "HTTP/1.1 201 Created");
    EXPECT_EQ(r.Count("Content-Length"), 1u);
    EXPECT_EQ(r.Header("Content-Length"), "2");
    EXPECT_EQ(r.Count("Connection"), 1u);
    EXPECT_EQ(r.Header("Connection"), "keep-alive");
    EXPECT_EQ(r.Count("Keep-Alive"), 0u);
    EXPECT_EQ(r.Count("Date"), 1u);
    EXPECT_NE(r.Header("Date"), "yesterday");
    EXPECT_EQ(r.Count("x-aspnetmvc-version"), 0u);
    EXPECT_EQ(r.Count("X-Split") + r.Count("X Space"), 0u);
    EXPECT_EQ(r.Header("Content-Type"), "text/html; charset=latin1");
    // None of the calls above sends X-Site; the worker adds it from the site's side.
    EXPECT_EQ(r.Header("X-Site"), "demo");
    EXPECT_EQ(r.body, "ok");
    EXPECT_TRUE(site.LogHas("unknown response header index 99"));
    EXPECT_TRUE(site.LogHas("frames responses"));
}
