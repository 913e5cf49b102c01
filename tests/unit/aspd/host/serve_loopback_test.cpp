// The application worker's request path end to end inside this process:
// intake, worker request, handler paths, default pages, admission and the
// stand-in runtime, driven with raw requests over a unix socket.
#include "unit/aspd/AppSiteFixture.h"

#include "aspd/hosting/HttpException.h"
#include "common/QelFaviconIco.h"

#include <atomic>
#include <future>
#include <string_view>
#include <vector>

using namespace AspdTest;

namespace {

std::string Get(std::string_view target, std::string_view extra = "", std::string_view version = "HTTP/1.1")
{
    return "GET " + std::string(target) + " " + std::string(version) + "\r\nHost: site.test\r\n" +
           std::string(extra) + "\r\n";
}

std::string BodyLine(const Response& r, std::string_view key)
{
    const std::string prefix = std::string(key) + ": ";
    size_t at = r.body.find(prefix);
    if (at == std::string::npos || (at > 0 && r.body[at - 1] != '\n'))
        return "<none>";
    at += prefix.size();
    return r.body.substr(at, r.body.find('\n', at) - at);
}

std::string EchoedBody(const Response& r)
{
    const size_t at = r.body.find("body:\n");
    return at == std::string::npos ? "<none>" : r.body.substr(at + 6);
}

}  // namespace

TEST(AspdServe, PathsQueriesAndHosts)
{
    AppSite site;
    site.Start();
    struct Case {
        std::string request;
        std::string key;
        std::string expected;
    } cases[] = {
        {Get("/x.echo/M?a=1"), "path", "/x.echo"},
        {Get("/x.echo/M?a=1"), "pathinfo", "/M"},
        {Get("/x.echo/M?a=1"), "query", "a=1"},
        {Get("/x.echo/M?a=1"), "rawurl", "/x.echo/M?a=1"},
        {Get("/a/../x.echo"), "path", "/x.echo"},
        {Get("/a/%2e%2e/x.echo"), "path", "/x.echo"},
        {Get("/../../x.echo"), "path", "/x.echo"},
        {Get("\\sub\\x.echo"), "path", "/sub/x.echo"},
        // A raw UTF-8 path stays itself; the query starts at the first '?'.
        {Get("/caf\xc3\xa9.echo?q=\xc3\xa9"), "path", "/caf\xc3\xa9.echo"},
        {Get("/caf\xc3\xa9.echo?q=\xc3\xa9"), "query", "q=\xc3\xa9"},
        {Get("/%E2%82%AC.echo"), "path", "/\xe2\x82\xac.echo"},
        {"GET /x.echo HTTP/1.1\r\nHost: [::1]:8080\r\n\r\n", "server", "::1"},
        {"GET /x.echo HTTP/1.1\r\nHost: [::1]\r\n\r\n", "server", "::1"},
        {"GET /x.echo HTTP/1.1\r\nHost: example.org:99999\r\n\r\n", "server", "example.org"},
        {"GET /x.echo HTTP/1.1\r\nUser-Agent: t\r\n\r\n", "server", site.dir.Dir() + "app.sock"},
        {Get("/x.echo", "", "HTTP/1.0"), "version", "HTTP/1.0"},
    };
    for (const auto& c : cases) {
        const Response r = site.Exchange(c.request);
        EXPECT_EQ(r.Status(), 200) << c.request;
        EXPECT_EQ(BodyLine(r, c.key), c.expected) << c.request;
    }
    EXPECT_EQ(site.Exchange(Get("/")).Status(), 404) << "the stand-in lists no directory";

    // A target that begins with '?': the path is "/", the query all of it
    // (here "/" runs the configured default page).
    AppSite paged;
    paged.host->Configure("unitsite", nullptr, "index.echo", false, true);
    paged.Start();
    const Response q = paged.Exchange(Get("?a=1"));
    EXPECT_EQ(BodyLine(q, "path"), "/index.echo");
    EXPECT_EQ(BodyLine(q, "query"), "?a=1");
}

TEST(AspdServe, DefaultPagesAndRedirects)
{
    AppSite site;
    site.Start();
    const Response dir = site.Exchange(Get("/docs?x=1"));
    EXPECT_EQ(dir.Status(), 301);
    EXPECT_EQ(dir.Header("Location"), "/docs/");
    EXPECT_EQ(dir.Count("Date"), 1u);
    const Response page = site.Exchange(Get("/docs/"));
    EXPECT_EQ(page.Status(), 200);
    EXPECT_EQ(BodyLine(page, "path"), "/docs/default.aspx");
    EXPECT_EQ(site.Exchange(Get("/docs/")).Status(), 200) << "second time from the cache";
    // A trailing backslash names the folder as a file would: redirected.
    const Response back = site.Exchange(Get("/docs\\"));
    EXPECT_EQ(back.Status(), 301);
    EXPECT_EQ(back.Header("Location"), "/docs/");

    site.dir.Write("www/my docs/default.aspx", "page");
    const Response spaced = site.Exchange(Get("/my%20docs"));
    EXPECT_EQ(spaced.Status(), 301);
    EXPECT_EQ(spaced.Header("Location"), "/my%20docs/") << "Location is percent-encoded";
}

TEST(AspdServe, UnmappedFilesAreNotServed)
{
    AppSite site;
    site.Start();
    for (const char* target : {"/web.config", "/bin/app.dll", "/docs/default.txt", "/nothing.here"}) {
        const Response r = site.Exchange(Get(target));
        EXPECT_EQ(r.Status(), 404) << target;
        EXPECT_EQ(r.Header("Content-Length"), std::to_string(r.body.size())) << target;
    }
    const Response head = site.Exchange("HEAD /x.echo HTTP/1.1\r\nHost: a\r\n\r\n");
    EXPECT_EQ(head.Status(), 200);
    EXPECT_TRUE(head.body.empty());
    EXPECT_GT(std::stoi(head.Header("Content-Length")), 0);
    const Response lost = site.Exchange(Get("/x.lost"));
    EXPECT_EQ(lost.Status(), 500) << "a handler type nobody knows";
}

TEST(AspdServe, FavIcon)
{
    AppSite site;
    site.Start();
    const Response r = site.Exchange(Get("/favicon.ico?v=2"));
    const auto icon = QelCommon::QelFaviconIco::Data();
    EXPECT_EQ(r.raw, std::string(reinterpret_cast<const char*>(icon.data()), icon.size()));

    // An application with its own icon: the request goes to the runtime,
    // which has no handler for it.
    AppSite own(kWebConfig, TestLimits(), "/", {{"favicon.ico", "mine"}});
    own.Start();
    EXPECT_EQ(own.Exchange(Get("/favicon.ico")).Status(), 404);
}

TEST(AspdServe, BodiesEchoedByteForByte)
{
    AppSite site;
    site.Start();
    std::string body(300000, '\0');
    for (size_t i = 0; i < body.size(); ++i)
        body[i] = static_cast<char>((i * 7919) & 0xFF);

    // A fixed-length body in one piece with the head and in pieces after it.
    const Response fixed = site.Exchange("POST /x.echo HTTP/1.1\r\nHost: a\r\nContent-Length: " +
                                         std::to_string(body.size()) + "\r\n\r\n" + body);
    EXPECT_EQ(EchoedBody(fixed), body);
    // Sent while the body is read, its length unknown: in chunks, ended.
    EXPECT_TRUE(fixed.chunked && fixed.lastChunk);
    const Response fixed10 = site.Exchange("POST /x.echo HTTP/1.0\r\nHost: a\r\nContent-Length: " +
                                           std::to_string(body.size()) + "\r\n\r\n" + body);
    EXPECT_EQ(EchoedBody(fixed10), body);
    EXPECT_TRUE(fixed10.chunked && fixed10.lastChunk) << "on the unix socket an HTTP/1.0 body is chunked too";

    // Bytes beyond Content-Length are not the application's.
    const Response extra = site.Exchange("POST /x.echo HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\nhelloEXTRA");
    EXPECT_EQ(EchoedBody(extra), "hello");
    const Response zero = site.Exchange("POST /x.echo HTTP/1.1\r\nHost: a\r\nContent-Length: 0\r\n\r\nEXTRA");
    EXPECT_EQ(EchoedBody(zero), "");
    // Without a length, what came with the head is the body.
    const Response nolength = site.Exchange("POST /x.echo HTTP/1.1\r\nHost: a\r\n\r\nWITHHEAD");
    EXPECT_EQ(EchoedBody(nolength), "WITHHEAD");

    // Chunked: a 1 MiB chunk, and a chunk split across receives.
    std::string mib(1 << 20, 'm');
    for (size_t i = 0; i < mib.size(); i += 4096)
        mib[i] = static_cast<char>('a' + (i / 4096) % 26);
    // The echo answers while the body still arrives: send from a thread.
    Client c(site.socketPath);
    std::thread sender([&] {
        c.Send("POST /x.echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n100000\r\n");
        c.Send(std::string_view(mib).substr(0, 1000));
        std::this_thread::sleep_for(50ms);
        c.Send(std::string_view(mib).substr(1000));
        c.Send("\r\n5\r\nhel");
        std::this_thread::sleep_for(50ms);
        c.Send("lo\r\n0\r\n\r\n");
    });
    const Response chunked = Parse(c.ReadAll());
    sender.join();
    EXPECT_EQ(chunked.Status(), 200);
    EXPECT_TRUE(EchoedBody(chunked) == mib + "hello") << "chunked echo differs, size " << EchoedBody(chunked).size();
}

TEST(AspdServe, BadBodiesAndFraming)
{
    auto limits = TestLimits();
    limits.Timeouts.bodyGraceMs = 300;
    AppSite site(kWebConfig, limits);
    site.Start();
    // A body that stalls is timed out, not a short echo.
    const Response stalled = site.Exchange("POST /x.echo HTTP/1.1\r\nHost: a\r\nContent-Length: 100\r\n\r\nonly some");
    EXPECT_EQ(stalled.Status(), 408);
    EXPECT_EQ(stalled.Header("Connection"), "close");
    EXPECT_EQ(EchoedBody(stalled), "<none>");
    const Response stalledChunk =
        site.Exchange("POST /x.echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhel");
    EXPECT_EQ(stalledChunk.Status(), 408);
    // Broken chunked coding is the client's fault, wherever it shows.
    for (const std::string coding : {"zz\r\nhello\r\n0\r\n\r\n", "10000000000000000\r\nhello\r\n0\r\n\r\n",
                                     "-5\r\nhello\r\n0\r\n\r\n"}) {
        const Response badChunk =
            site.Exchange("POST /x.echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n" + coding);
        EXPECT_EQ(badChunk.Status(), 400) << coding;
    }
    {
        // The same coding after the head went out: nothing more to say.
        Client c(site.socketPath);
        c.Send("POST /x.echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n");
        std::this_thread::sleep_for(50ms);
        c.Send("-5\r\nhello\r\n0\r\n\r\n");
        EXPECT_EQ(Parse(c.ReadAll()).Status(), 400);
    }
    {
        // A body that keeps the rate past the grace period is served.
        Client c(site.socketPath);
        c.Send("POST /x.echo HTTP/1.1\r\nHost: a\r\nContent-Length: 4000\r\n\r\n");
        std::thread sender([&] {
            for (int i = 0; i < 8; ++i) {
                std::this_thread::sleep_for(60ms);
                c.Send(std::string(500, char('a' + i)));
            }
        });
        const Response paced = Parse(c.ReadAll());
        sender.join();
        EXPECT_EQ(paced.Status(), 200);
        EXPECT_EQ(EchoedBody(paced).size(), 4000u);
    }

    struct Case { std::string head; std::string expected; } cases[] = {
        {"Content-Length: 12x\r\n", "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"},
        {"Content-Length: 99999999999999999999\r\n", "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"},
        {"Content-Length: 5\r\nTransfer-Encoding: chunked\r\n", "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"},
        {"Transfer-Encoding: gzip\r\n", "HTTP/1.1 501 Not Implemented\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(site.Exchange("POST /x.echo HTTP/1.1\r\nHost: a\r\n" + c.head + "\r\nhello").raw, c.expected) << c.head;
    // A decoded control byte never reaches the application.
    EXPECT_EQ(site.Exchange(Get("/a%0d%0aX:%20y.echo")).Status(), 400);
    EXPECT_EQ(site.Exchange(Get("/a%00.echo")).Status(), 400);
}

TEST(AspdServe, IntakeRefusals)
{
    auto limits = TestLimits();
    limits.FirstReceiveMsec = 300;
    limits.Timeouts.headBaseMs = 600;
    limits.Timeouts.headMaxMs = 1200;
    limits.Timeouts.headBytesPerExtraSecond = 100;
    AppSite site(kWebConfig, limits);
    site.Start();
    {
        Client c(site.socketPath);  // sends nothing
        const auto start = Clock::now();
        EXPECT_EQ(c.ReadAll(5s), "");
        EXPECT_FALSE(c.timedOut);
        EXPECT_LT(Clock::now() - start, 3s);
    }
    {
        Client c(site.socketPath);  // stalls after its first bytes
        const auto start = Clock::now();
        c.Send("GET /x.echo HTTP/1.1\r\n");
        EXPECT_EQ(Parse(c.ReadAll(5s)).Status(), 408);
        EXPECT_FALSE(c.timedOut);
        const auto took = Clock::now() - start;
        EXPECT_GE(took, 500ms);
        EXPECT_LT(took, 3s);
    }
    {
        // A head that trickles on, 10 bytes every 50 ms: its deadline grows
        // with its bytes (1 s per 100 here) up to the ceiling, not beyond.
        // A loaded machine stretches the sleeps, so what is asked follows
        // when the bytes really went out, timed from before the first: the
        // worker starts the deadline at the first byte it reads, and counts
        // whole milliseconds.
        const std::string_view first = "GET /x.echo HTTP/1.1\r\n";
        constexpr std::string_view kFill = "X-Fill: ab";
        constexpr auto kWholeMs = 1ms;
        // Time the worker has to read the 100th byte before its first
        // deadline passes, for the longer one to be asked.
        constexpr auto kReadMargin = 150ms;
        Client c(site.socketPath);
        const auto start = Clock::now();
        c.Send(first);
        std::atomic<bool> stop{false};
        std::vector<Clock::time_point> sentAt;  // of each fill; read after the join
        sentAt.reserve(60);
        std::thread trickle([&] {
            for (int i = 0; i < 60 && !stop; ++i) {
                std::this_thread::sleep_for(50ms);
                c.Send(kFill);
                sentAt.push_back(Clock::now());
            }
        });
        EXPECT_EQ(Parse(c.ReadAll(5s)).Status(), 408);
        const auto took = Clock::now() - start;
        stop = true;
        trickle.join();
        EXPECT_GE(took, 600ms - kWholeMs) << "the first deadline";
        const size_t fillsTo100 = (100 - first.size() + kFill.size() - 1) / kFill.size();
        if (sentAt.size() >= fillsTo100 && sentAt[fillsTo100 - 1] - start <= 600ms - kReadMargin) {
            EXPECT_GE(took, 1200ms - kWholeMs) << "100 bytes in well before the first deadline: a second more, to the ceiling";
        }
        EXPECT_LT(took, 3s) << "the deadline stops at its ceiling however the bytes come";
    }
    EXPECT_EQ(site.Exchange("XYZ / HTTP/1.1\r\n\r\n").raw, "") << "no known method prefix";
    EXPECT_EQ(site.Exchange("GET /x.echo HTTP/9.9\r\nHost: a\r\n\r\n").raw, "") << "no request line";
    // A header block the table refuses.
    const Response refused = site.Exchange("GET /x.echo HTTP/1.1\r\nHost: a\r\nBad Name: x\r\n\r\n");
    EXPECT_EQ(refused.Status(), 400);
    EXPECT_EQ(refused.Header("Connection"), "close");
    // A head still open past the limit, and one that arrives whole.
    const std::string filler = "X-Fill: " + std::string(15900, 'f') + "\r\n";
    EXPECT_EQ(site.Exchange("GET /x.echo HTTP/1.1\r\n" + filler).Status(), 400);
    const std::string big = "GET /x.echo HTTP/1.1\r\nHost: a\r\nX-Fill: " + std::string(15940, 'f') + "\r\n\r\n";
    ASSERT_GT(big.size(), 15871u);
    EXPECT_EQ(site.Exchange(big).Status(), 200) << "a complete head of 16000 bytes";
}

TEST(AspdServe, ForwardedHeadersFromALocalPeer)
{
    AppSite site;
    site.Start();
    const Response r = site.Exchange(Get("/x.echo", "X-Original-For: 10.1.2.3:4444;203.0.113.9:8080\r\n"
                                                    "X-Original-Proto: HTTPS\r\nX-Local-Address: [2001:db8::1]:443\r\n"
                                                    "X-Forwarded-For: 198.51.100.1\r\n"));
    EXPECT_EQ(BodyLine(r, "remote"), "203.0.113.9 8080");
    EXPECT_EQ(BodyLine(r, "local"), "2001:db8::1 443");
    EXPECT_EQ(BodyLine(r, "secure"), "true");
    EXPECT_EQ(BodyLine(r, "https"), "on");
    EXPECT_NE(r.body.find("header: X-Forwarded-For: 198.51.100.1\n"), std::string::npos);
    EXPECT_EQ(r.body.find("X-Original-"), std::string::npos) << "consumed";
    const std::string peer = BodyLine(site.Exchange(Get("/x.echo")), "remote");
    for (const char* bad : {"10.1.2.3:0", "10.1.2.3:70000", "10.1.2.3"}) {
        const Response kept = site.Exchange(Get("/x.echo", "X-Original-For: " + std::string(bad) + "\r\n"));
        EXPECT_EQ(BodyLine(kept, "remote"), peer) << bad;
    }
}

TEST(AspdServe, ResponseHeads)
{
    AppSite site;
    site.Start();
    const Response r = site.Exchange(Get("/x.echo"));
    EXPECT_EQ(r.statusLine, "HTTP/1.1 200 OK");
    EXPECT_EQ(r.Count("Date"), 1u);
    EXPECT_NE(r.Header("Date"), "yesterday");
    EXPECT_EQ(r.Count("Content-Length"), 1u);
    EXPECT_EQ(r.Header("Content-Length"), std::to_string(r.body.size()));
    EXPECT_EQ(r.Count("Connection"), 0u);
    EXPECT_EQ(r.Header("Keep-Alive"), "timeout=10");
    EXPECT_EQ(r.Header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r.Header("X-Site"), "demo");
    EXPECT_EQ(r.Count("X-AspNet-Version"), 0u);
    EXPECT_EQ(r.Count("X-Bad"), 0u);
    EXPECT_EQ(r.Count("Injected"), 0u);
    EXPECT_EQ(r.raw.find("Bad Name"), std::string::npos);
    EXPECT_TRUE(r.Header("Server").empty());

    // The unix socket's peer is the bridge: its heads say HTTP/1.1, the
    // version of the chunks they may announce.
    const Response old = site.Exchange(Get("/x.echo", "", "HTTP/1.0"));
    EXPECT_EQ(old.statusLine, "HTTP/1.1 200 OK");
    EXPECT_EQ(old.Header("Connection"), "close");
    EXPECT_EQ(old.Count("Keep-Alive"), 0u);
}

TEST(AspdServe, StatusPages)
{
    AppSite site;
    site.Start();
    struct Case { std::string query; int status; } cases[] = {
        {"404", 400}, {"400", 400}, {"403", 403}, {"500", 500}, {"503", 503}, {"302", 400}, {"1000", 400},
    };
    for (const auto& c : cases) {
        const Response r = site.Exchange(Get("/s.status?" + c.query));
        EXPECT_EQ(r.Status(), c.status) << c.query;
        EXPECT_EQ(r.Header("Connection"), "close") << c.query;
        EXPECT_EQ(r.Count("Date"), 1u) << c.query;
        EXPECT_EQ(r.Count("Content-Length"), 1u) << c.query;
        EXPECT_EQ(r.Header("Content-Length"), std::to_string(r.body.size())) << c.query;
        EXPECT_EQ(r.Header("Content-Type"), "text/html; charset=utf-8") << c.query;
    }
    // Details are shown (custom errors Off), escaped.
    const Response escaped = site.Exchange(Get("/s.status?500&<script>"));
    EXPECT_EQ(escaped.body.find("<script>"), std::string::npos);
    EXPECT_NE(escaped.body.find("&lt;script&gt;"), std::string::npos);
    // A failure after part of the response went out ends the connection,
    // its chunked body left without the last chunk: the cut shows.
    const Response partial = site.Exchange(Get("/s.status?500&sent"));
    EXPECT_EQ(partial.Status(), 200);
    EXPECT_EQ(partial.body, "partial body\n");
    EXPECT_TRUE(partial.chunked);
    EXPECT_FALSE(partial.lastChunk);
    // So it does for an HTTP/1.0 request on the unix socket, whose bridge
    // tells its client by a reset.
    const Response partial10 = site.Exchange(Get("/s.status?500&sent", "", "HTTP/1.0"));
    EXPECT_EQ(partial10.Status(), 200);
    EXPECT_EQ(partial10.body, "partial body\n");
    EXPECT_TRUE(partial10.chunked);
    EXPECT_FALSE(partial10.lastChunk);
    EXPECT_EQ(partial10.Header("Connection"), "close");
    // A verb the entry does not list is not handled.
    EXPECT_EQ(site.Exchange("PUT /s.status?500 HTTP/1.1\r\nHost: a\r\nContent-Length: 0\r\n\r\n").Status(), 404);
}

TEST(AspdServe, AdmissionLimitAndUnloading)
{
    auto limits = TestLimits();
    limits.MaxInFlight = 2;
    AppSite site(kWebConfig, limits);
    site.Start();
    std::vector<std::future<Response>> slow;
    for (int i = 0; i < 2; ++i)
        slow.push_back(std::async(std::launch::async, [&] { return site.Exchange(Get("/z.slow?1500")); }));
    const auto deadline = Clock::now() + 5s;
    while (site.host->AspWorkingCount() < 2 && Clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    ASSERT_EQ(site.host->AspWorkingCount(), 2);
    EXPECT_EQ(site.Exchange(Get("/x.echo")).raw, std::string(QelAspd::AspxCore::AspNetAcceptor::BusyReply));
    EXPECT_EQ(QelAspd::AspxCore::AspNetAcceptor::BusyReply.size(), 74u);
    for (auto& f : slow)
        EXPECT_EQ(f.get().Status(), 200);
    // A request counts until its completion runs, just after its last byte.
    const auto drained = Clock::now() + 5s;
    while (site.host->AspWorkingCount() > 0 && Clock::now() < drained)
        std::this_thread::sleep_for(5ms);
    EXPECT_EQ(site.host->AspWorkingCount(), 0);

    // A connection accepted before the unload gets the unloading reply.
    Client late(site.socketPath);
    late.Send("GET /x.echo HTTP/1.1\r\n");
    std::this_thread::sleep_for(200ms);
    site.host->UnLoadAppDomain();
    // The unload notification comes on a thread of its own.
    const auto unloadDeadline = Clock::now() + 5s;
    while (!site.host->IsUnloading() && Clock::now() < unloadDeadline)
        std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(site.host->IsUnloading());
    late.Send("Host: a\r\n\r\n");
    EXPECT_EQ(late.ReadAll(), std::string(QelAspd::AspxCore::AspNetApplicationHost::UnloadingReply));
    EXPECT_EQ(QelAspd::AspxCore::AspNetApplicationHost::UnloadingReply.size(), 67u);
}

TEST(AspdServe, FoldersNeverServedAndMethodsOnFiles)
{
    AppSite site(kWebConfig, TestLimits(), "/", {{"page.html", "static"}, {"binary/x.echo", "x"}});
    site.Start();
    for (const char* target : {"/bin/x.echo", "/BIN/x.echo", "/Bin", "/App_Data/x.echo", "/app_data/", "/APP_CODE/a/b.echo",
                               "/%62in/x.echo", "/a/../App_Code/x.echo"}) {
        const Response r = site.Exchange(Get(target));
        EXPECT_EQ(r.Status(), 404) << target;
        EXPECT_EQ(r.Header("Content-Length"), std::to_string(r.body.size())) << target;
    }
    const Response head = site.Exchange("HEAD /bin/x.echo HTTP/1.1\r\nHost: a\r\n\r\n");
    EXPECT_EQ(head.Status(), 404);
    EXPECT_TRUE(head.body.empty());
    EXPECT_EQ(site.Exchange(Get("/binary/x.echo")).Status(), 200) << "only the folder itself";
    EXPECT_EQ(site.Exchange(Get("/bin.echo")).Status(), 200);

    // An existing file no handler maps: GET stays 404 (no static files
    // here), other methods learn which ones the file takes.
    EXPECT_EQ(site.Exchange(Get("/page.html")).Status(), 404);
    const Response post = site.Exchange("POST /page.html HTTP/1.1\r\nHost: a\r\nContent-Length: 2\r\n\r\nab");
    EXPECT_EQ(post.Status(), 405);
    EXPECT_EQ(post.Header("Allow"), "GET, HEAD");
    EXPECT_EQ(post.Header("Content-Length"), std::to_string(post.body.size()));
    EXPECT_EQ(site.Exchange("DELETE /docs/default.aspx/../../page.html HTTP/1.1\r\nHost: a\r\n\r\n").Status(), 405);
    EXPECT_EQ(site.Exchange("POST /web.config HTTP/1.1\r\nHost: a\r\nContent-Length: 0\r\n\r\n").Status(), 404);
    EXPECT_EQ(site.Exchange("POST /no-such.html HTTP/1.1\r\nHost: a\r\nContent-Length: 0\r\n\r\n").Status(), 404);
}

TEST(AspdServe, AcceptingStartsStopsAndStartsAgain)
{
    AppSite site;
    site.Start();
    EXPECT_EQ(site.Exchange(Get("/x.echo")).Status(), 200);
    // A second start while accepting changes nothing and does not raise.
    EXPECT_NO_THROW(site.host->StartAccept(::dup(site.listener.Get())));
    EXPECT_EQ(site.Exchange(Get("/x.echo")).Status(), 200);
    site.host->StopAccepting();
    EXPECT_NO_THROW(site.host->StartAccept(::dup(site.listener.Get())));
    EXPECT_EQ(site.Exchange(Get("/x.echo")).Status(), 200) << "accepting again after the stop";
}

TEST(AspdServe, AFullIntakeAnswersBusyAtOnce)
{
    auto limits = TestLimits();
    limits.MaxInFlight = 3;
    AppSite site(kWebConfig, limits);
    site.Start();
    // Three heads being read hold every place: the next connection is
    // answered at once, before it sends anything.
    std::vector<std::unique_ptr<Client>> slow;
    for (int i = 0; i < 3; ++i) {
        slow.push_back(std::make_unique<Client>(site.socketPath));
        slow.back()->Send("GET /x.echo HTTP/1.1\r\n");
    }
    const auto deadline = Clock::now() + 5s;
    while (site.host->OpenConnections() < 3 && Clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    ASSERT_EQ(site.host->OpenConnections(), 3);
    Client refused(site.socketPath);
    EXPECT_EQ(refused.ReadAll(2s), std::string(QelAspd::AspxCore::AspNetAcceptor::BusyReply));
    // One head finishes: its place is free again.
    slow.front()->Send("Host: a\r\n\r\n");
    EXPECT_EQ(Parse(slow.front()->ReadAll()).Status(), 200);
    const auto freed = Clock::now() + 5s;
    while (site.host->OpenConnections() > 2 && Clock::now() < freed)
        std::this_thread::sleep_for(5ms);
    EXPECT_EQ(site.Exchange(Get("/x.echo")).Status(), 200);
}

TEST(AspdServe, ATunnelReceiveThatTimesOutIsAnError)
{
    auto limits = TestLimits();
    limits.RequestReceiveMsec = 300;
    AppSite site(std::string(kWebConfig).replace(std::string(kWebConfig).find("<add path=\"*.lost\""), 0,
                                                 "<add path=\"*.tunnel\" verb=\"*\" type=\"Tunnel\" />\n      "),
                 limits);
    std::promise<std::string> outcome;
    site.host->Runtime().RegisterHandler("Tunnel", [&outcome](QelAspd::Hosting::HttpContext& context) {
        auto& wr = context.WorkerRequest;
        wr.SendStatus(101, "Switching Protocols");
        wr.SendUnknownResponseHeader("Upgrade", "echo");
        wr.FlushResponse(false);
        std::vector<uint8_t> buf(64);
        std::string got;
        try {
            for (int i = 0; i < 10; ++i) {
                const int n = wr.ReadEntityBody(buf, 0, static_cast<int>(buf.size()));
                got.append(reinterpret_cast<const char*>(buf.data()), static_cast<size_t>(n));
                if (n == 0)
                    break;
            }
            outcome.set_value(got + "|end");
        } catch (const QelAspd::Hosting::HttpException& e) {
            outcome.set_value(got + "|" + std::to_string(e.GetHttpCode()));
            throw;
        }
    });
    site.Start();
    Client c(site.socketPath);
    c.Send("GET /t.tunnel HTTP/1.1\r\nHost: a\r\nUpgrade: echo\r\nConnection: Upgrade\r\n\r\n");
    std::this_thread::sleep_for(100ms);
    c.Send("ping");
    auto result = outcome.get_future();
    ASSERT_EQ(result.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(result.get(), "ping|500") << "a receive that times out is no end of the stream";
    EXPECT_TRUE(c.ReadAll(5s).starts_with("HTTP/1.1 101 "));
}

TEST(AspdServe, AMalformedWebConfigIsReportedOnce)
{
    AppSite site("<configuration><system.web><httpHandlers>");
    size_t lines = 0;
    {
        std::lock_guard lock(site.logLock);
        for (const auto& line : site.log)
            lines += line.find("web.config") != std::string::npos;
    }
    EXPECT_EQ(lines, 1u);
}
