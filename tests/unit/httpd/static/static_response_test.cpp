// The static file responder over real loopback connections: the server end
// of a connected pair becomes the request's socket, the worker answers, and
// the client end reads the bytes that arrived.
#include "unit/httpd/SiteFixture.h"
#include "unit/net/NetTestSupport.h"

#include "httpd/base/TimeHelper.h"
#include "httpd/connection/ConnectionLimit.h"
#include "httpd/connection/HttpdHttpHandles.h"
#include "httpd/intake/RequestPreprocessor.h"
#include "httpd/logging/AccessLogInfo.h"
#include "httpd/static/HtmlFileWorker.h"
#include "httpd/static/StaticFileBuffer.h"
#include "httpd/static/StaticFileDescriptors.h"
#include "net/QelSocketConnCounter.h"

#include <sys/stat.h>
#include <zlib.h>

#include <cstdio>
#include <optional>
#include <string>
#include <utility>

using namespace NetTest;
using namespace QelHttpd;

namespace {

struct Response {
    int Status = 0;
    std::string Head;
    std::string Body;
    bool Has(std::string_view line) const { return Head.find(std::string(line) + "\r\n") != std::string::npos; }
    std::string Header(std::string_view name) const
    {
        const size_t at = Head.find("\r\n" + std::string(name) + ": ");
        if (at == std::string::npos)
            return {};
        const size_t from = at + name.size() + 4;
        return Head.substr(from, Head.find("\r\n", from) - from);
    }
};

std::string Gunzip(const std::string& in)
{
    z_stream z{};
    EXPECT_EQ(inflateInit2(&z, 16 + MAX_WBITS), Z_OK);
    std::string out;
    char buf[65536];
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = static_cast<uInt>(in.size());
    int rc = Z_OK;
    for (int i = 0; i < 100000 && rc == Z_OK; ++i) {
        z.next_out = reinterpret_cast<Bytef*>(buf);
        z.avail_out = sizeof buf;
        rc = inflate(&z, Z_NO_FLUSH);
        out.append(buf, sizeof buf - z.avail_out);
    }
    inflateEnd(&z);
    EXPECT_EQ(rc, Z_STREAM_END);
    return out;
}

std::string Pattern(size_t n, unsigned seed)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>('a' + (i * 7 + seed + i / 13) % 26);
    return s;
}

class StaticResponse : public ::testing::Test {
protected:
    void SetUp() override
    {
        EnsureNet();
        site_ = MakeSite(dir_, "site.conf", "usegzip=true\nresponsehandler.add=X-Test: yes");
        css_ = Pattern(20000, 1);
        cssPath_ = dir_.Write("style.css", css_);
        binPath_ = dir_.Write("data.bin", Pattern(100000, 2));
        emptyPath_ = dir_.Write("empty.txt", "");
        struct stat st {};
        ::stat(cssPath_.c_str(), &st);
        cssMtime_ = st.st_mtime;
        cssTag_ = Httpd::StaticFileBuffer::CreateEtag(20000, cssMtime_);
    }

    // One request for file with the given header lines; the connection is
    // not kept, so the answer ends with the connection.
    Response Serve(const std::string& file, const std::string& headers = "", const std::string& query = "",
                   const std::string& after = "")
    {
        TcpPair pair = MakeTcpPair();
        const bool keep = !after.empty();
        timeval tv{0, 200000};
        setsockopt(pair.client.Get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        auto socket = QelNetEngine::Sockets::QelSocket::CreateSocket(pair.server.Release(), {}, {});
        auto ctx = std::make_shared<RequestContext>(socket, &RequestPreprocessor::ParseData);
        auto request = std::make_unique<RequestData>();
        const std::string block = headers + "\r\n";
        request->Headers = QelCommon::RequestHttpHeader(
            std::span(reinterpret_cast<const uint8_t*>(block.data()), block.size()), 0, static_cast<int>(block.size()));
        request->Method = "GET";
        request->PhysicalFile = file;
        request->PhysicalStat = std::exchange(stat_, std::nullopt);
        request->QueryString = query;
        request->AccessLogRecord = std::make_unique<Log::AccessLogInfo>();
        ctx->SetRequest(std::move(request));
        ctx->KeepAlive(keep);
        std::make_shared<HtmlFileWorker>(*site_)->Parse(ctx);
        ctx.reset();
        if (keep)
            ::send(pair.client.Get(), after.data(), after.size(), MSG_NOSIGNAL);

        std::string all;
        char buf[65536];
        const auto deadline = Clock::now() + 15s;
        while (Clock::now() < deadline) {
            const ssize_t n = ::recv(pair.client.Get(), buf, sizeof buf, 0);
            if (n > 0)
                all.append(buf, static_cast<size_t>(n));
            else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
                break;
        }
        Response r;
        const size_t end = all.find("\r\n\r\n");
        if (end == std::string::npos)
            return r;
        r.Head = all.substr(0, end + 2);
        r.Status = std::atoi(r.Head.c_str() + 9);
        r.Body = all.substr(end + 4);
        return r;
    }

    std::string Date(int64_t t) const
    {
        return Httpd::HttpdHttpHandles::HttpDate(Httpd::HttpdHttpHandles::UtcTime{std::chrono::seconds(t)});
    }

    // The URL map's stat the next Serve hands the worker; none: it stats.
    std::optional<FileStat> stat_;
    TempDir dir_;
    std::shared_ptr<SiteHostManager> site_;
    std::string css_;
    std::string cssPath_, binPath_, emptyPath_;
    int64_t cssMtime_ = 0;
    std::string cssTag_;
};

TEST_F(StaticResponse, WholeFileCarriesItsTagAndSiteHeaders)
{
    const Response r = Serve(binPath_);
    ASSERT_EQ(r.Status, 200) << r.Head;
    EXPECT_EQ(r.Body, Pattern(100000, 2));
    EXPECT_EQ(r.Header("Content-Length"), "100000");
    EXPECT_TRUE(r.Has("X-Test: yes")) << r.Head;
    EXPECT_TRUE(r.Has("Vary: Accept-Encoding")) << r.Head;
    EXPECT_EQ(r.Header("ETag").front(), '"');
}

TEST_F(StaticResponse, ConditionalRequests)
{
    const std::string tag = "\"" + cssTag_ + "\"";
    struct Case {
        std::string headers;
        int status;
    } cases[] = {
        {"If-None-Match: " + tag + "\r\n", 304},
        {"If-None-Match: W/" + tag + "\r\n", 304},
        {"If-Modified-Since: " + Date(cssMtime_) + "\r\n", 304},
        {"If-Modified-Since: " + Date(cssMtime_ - 60) + "\r\n", 200},
        // If-None-Match decides alone: a stale tag wins over a matching date.
        {"If-None-Match: \"other\"\r\nIf-Modified-Since: " + Date(cssMtime_) + "\r\n", 200},
        // A range request is never answered 304.
        {"If-None-Match: " + tag + "\r\nRange: bytes=0-9\r\n", 206},
        // If-Range alone is no validator for 304.
        {"If-Range: " + tag + "\r\n", 200},
    };
    for (const Case& c : cases) {
        const Response r = Serve(cssPath_, c.headers);
        EXPECT_EQ(r.Status, c.status) << c.headers;
        if (c.status == 304) {
            EXPECT_EQ(r.Header("ETag"), tag);
            // What the 200 would carry: the site's lines and Vary.
            EXPECT_TRUE(r.Has("Vary: Accept-Encoding")) << r.Head;
            EXPECT_TRUE(r.Has("X-Test: yes")) << r.Head;
        }
        if (c.status == 200) {
            EXPECT_EQ(r.Body, css_) << c.headers;
        }
    }
}

TEST_F(StaticResponse, RangesAndIfRange)
{
    const std::string tag = "\"" + cssTag_ + "\"";
    struct Case {
        std::string headers;
        int status;
        std::string body;
    } cases[] = {
        {"Range: bytes=0-9\r\n", 206, css_.substr(0, 10)},
        {"Range: bytes=19990-\r\n", 206, css_.substr(19990)},
        {"Range: bytes=-5\r\n", 206, css_.substr(19995)},
        {"Range: bytes=100-199,300-399\r\n", 206, css_.substr(100, 100)},
        {"Range: bytes=20000-\r\n", 416, ""},
        {"Range: bytes=5-5\r\nIf-Range: " + tag + "\r\n", 206, css_.substr(5, 1)},
        {"Range: bytes=5-5\r\nIf-Range: W/" + tag + "\r\n", 200, css_},
        {"Range: bytes=5-5\r\nIf-Range: \"nope\"\r\n", 200, css_},
        {"Range: bytes=5-5\r\nIf-Range: " + Date(cssMtime_) + "\r\n", 206, css_.substr(5, 1)},
        {"Range: bytes=5-5\r\nIf-Range: " + Date(cssMtime_ + 1) + "\r\n", 200, css_},
    };
    for (const Case& c : cases) {
        const Response r = Serve(cssPath_, c.headers);
        EXPECT_EQ(r.Status, c.status) << c.headers;
        if (c.status != 416) {
            EXPECT_EQ(r.Body, c.body) << c.headers;
        }
        if (c.status == 206) {
            EXPECT_EQ(r.Header("Content-Length"), std::to_string(c.body.size()));
        }
    }
    const Response large = Serve(binPath_, "Range: bytes=1000-60999\r\n");
    EXPECT_EQ(large.Status, 206);
    EXPECT_EQ(large.Body, Pattern(100000, 2).substr(1000, 60000));
    EXPECT_EQ(large.Header("Content-Range"), "bytes 1000-60999/100000");
}

TEST_F(StaticResponse, GzipOnTheFlyAndFromTheCacheHasAWeakTag)
{
    const std::string path = dir_.Write("fresh.css", Pattern(30000, 3));
    for (int round = 0; round < 2; ++round) {
        const Response r = Serve(path, "Accept-Encoding: gzip\r\n");
        ASSERT_EQ(r.Status, 200) << round;
        EXPECT_EQ(r.Header("Content-Encoding"), "gzip") << round;
        EXPECT_EQ(r.Header("Content-Length"), std::to_string(r.Body.size()));
        EXPECT_TRUE(r.Header("ETag").starts_with("W/\"")) << r.Head;
        EXPECT_TRUE(r.Has("Vary: Accept-Encoding"));
        EXPECT_EQ(Gunzip(r.Body), Pattern(30000, 3)) << round;
        EXPECT_TRUE(Httpd::StaticFileBuffer::ContainsName(path));
    }
    // The same cached file without gzip comes out plain with a strong tag.
    const Response plain = Serve(path);
    EXPECT_EQ(plain.Body, Pattern(30000, 3));
    EXPECT_EQ(plain.Header("Content-Encoding"), "");
    EXPECT_EQ(plain.Header("ETag").front(), '"');
    // Revalidating the compressed copy: the 304 names the weak tag the 200
    // carried, and a client without gzip gets the strong one.
    struct stat st {};
    ::stat(path.c_str(), &st);
    const std::string strong = "\"" + Httpd::StaticFileBuffer::CreateEtag(30000, st.st_mtime) + "\"";
    const Response zipped304 = Serve(path, "Accept-Encoding: gzip\r\nIf-None-Match: " + strong + "\r\n");
    EXPECT_EQ(zipped304.Status, 304);
    EXPECT_EQ(zipped304.Header("ETag"), "W/" + strong);
    EXPECT_TRUE(zipped304.Has("Vary: Accept-Encoding")) << zipped304.Head;
    const Response plain304 = Serve(path, "If-None-Match: W/" + strong + "\r\n");
    EXPECT_EQ(plain304.Status, 304);
    EXPECT_EQ(plain304.Header("ETag"), strong);
    // A range of a file that was served compressed is plain bytes.
    const Response part = Serve(path, "Accept-Encoding: gzip\r\nRange: bytes=0-3\r\n");
    EXPECT_EQ(part.Status, 206);
    EXPECT_EQ(part.Body, Pattern(30000, 3).substr(0, 4));
}

// With no descriptor left under the server's cap, a file that needs one is
// answered with the 503 that ends the connection, never a silent close.
TEST_F(StaticResponse, NoDescriptorLeftIs503)
{
    using Counter = QelNetEngine::Sockets::QelSocketConnCounter;
    StaticFileDescriptors::ReleaseIdle();
    const int64_t saved = ConnectionLimit::ConnectionCap();
    // The request's own connection is the last one the cap allows.
    ConnectionLimit::SetConnectionCap(Counter::Descriptors() + 1);
    const Response whole = Serve(binPath_);
    const Response range = Serve(binPath_, "Range: bytes=0-99999\r\n");
    ConnectionLimit::SetConnectionCap(saved);
    for (const Response& r : {whole, range}) {
        EXPECT_EQ(r.Status, 503) << r.Head;
        EXPECT_TRUE(r.Has("Connection: close")) << r.Head;
    }
    EXPECT_EQ(Serve(binPath_).Status, 200) << "below the cap again";
}

TEST_F(StaticResponse, EmptyFileIs204AndMissingFileIs404)
{
    const Response empty = Serve(emptyPath_);
    EXPECT_EQ(empty.Status, 204);
    EXPECT_TRUE(empty.Body.empty());
    const Response missing = Serve(dir_.Dir() + "no-such-file.txt");
    EXPECT_EQ(missing.Status, 404);
    EXPECT_NE(missing.Body.find("Failed to obtain file properties."), std::string::npos);
}

TEST_F(StaticResponse, LargeFileBySendFileArrivesByteExact)
{
    const std::string big = Pattern(10 * 1024 * 1024, 4);
    const std::string path = dir_.Write("big.txt", big);
    // Too large to compress on the fly even when the client accepts gzip.
    const Response r = Serve(path, "Accept-Encoding: gzip\r\n");
    ASSERT_EQ(r.Status, 200);
    EXPECT_EQ(r.Header("Content-Encoding"), "");
    EXPECT_EQ(r.Header("Content-Length"), std::to_string(big.size()));
    ASSERT_EQ(r.Body.size(), big.size());
    EXPECT_TRUE(r.Body == big);
}

TEST_F(StaticResponse, KeepAliveHandsTheConnectionToTheNextRequest)
{
    TimeHelper::Update();
    // The next request reaches the router, whose stand-in answers 404 with
    // its path; the static answer comes first and keeps the connection.
    const Response r = Serve(binPath_, "", "", "GET /next HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    ASSERT_EQ(r.Status, 200);
    EXPECT_EQ(r.Header("Connection"), "");
    const std::string file = Pattern(100000, 2);
    ASSERT_GT(r.Body.size(), file.size());
    EXPECT_TRUE(r.Body.starts_with(file));
    EXPECT_TRUE(r.Body.substr(file.size()).starts_with("HTTP/1.1 404")) << r.Body.substr(file.size(), 100);
}

TEST_F(StaticResponse, FlvOffsetsFromTheQuery)
{
    const std::string flv = "FLV\x01\x05\0\0\0\x09" + Pattern(20000, 5);
    const std::string path = dir_.Write("video.flv", flv);
    struct Case {
        std::string query;
        std::string body;
    } cases[] = {
        {"end=1000", flv.substr(0, 1001)},
        {"start=5&END=1000", flv.substr(0, 1001)},
        {"Start=12000&end=x", flv.substr(0, 9) + std::string(4, '\0') + flv.substr(12000)},
        {"start=2000&end=2999", flv.substr(0, 9) + std::string(4, '\0') + flv.substr(2000, 1000)},
    };
    for (const Case& c : cases) {
        const Response r = Serve(path, "", c.query);
        ASSERT_EQ(r.Status, 200) << c.query;
        EXPECT_EQ(r.Header("Content-Type"), "video/x-flv");
        EXPECT_EQ(r.Header("Content-Length"), std::to_string(c.body.size())) << c.query;
        EXPECT_TRUE(r.Body == c.body) << c.query << " got " << r.Body.size();
    }
    // Without offsets it is an ordinary file.
    const Response plain = Serve(path, "", "x=1");
    EXPECT_EQ(plain.Body, flv);
    EXPECT_FALSE(plain.Header("ETag").empty());
}

// Between the URL map's stat and the open the file may go or be replaced
// (an atomic-rename deploy). Gone, it is the 404 of a failed stat; replaced,
// it is served as it is now: the length, the tag and the bytes all of the
// file that was opened, on every road (read into memory, from the cache's
// range, by send-file, compressed on the fly, a range).
TEST_F(StaticResponse, AFileGoneOrReplacedSinceTheStatIsAnsweredAsItIsNow)
{
    const std::string gone = dir_.Write("gone.txt", Pattern(3000, 6));
    const std::string goneFlv = dir_.Write("gone.flv", "FLV\x01\x05\0\0\0\x09" + Pattern(3000, 6));
    for (const auto& [path, query] : {std::pair{gone, ""}, std::pair{goneFlv, "start=100&end=2000"}}) {
        stat_ = FileStat::Of(path);
        ASSERT_TRUE(stat_);
        ASSERT_EQ(std::remove(path.c_str()), 0);
        const Response r = Serve(path, "", query);
        EXPECT_EQ(r.Status, 404) << path << "\n" << r.Head;
        EXPECT_NE(r.Body.find("Failed to obtain file properties."), std::string::npos);
        EXPECT_TRUE(r.Has("Connection: close")) << r.Head;
    }

    struct Case {
        const char* what;
        const char* name;
        size_t before, after;
        std::string headers;
    } const cases[] = {
        {"read into memory", "small.bin", 1000, 3000, ""},
        {"cached by send-file", "mid.bin", 20000, 30000, ""},
        {"by send-file, too large to cache", "large.bin", 60000, 70000, ""},
        {"grown past the in-memory size", "grown.bin", 1000, 30000, ""},
        {"compressed on the fly", "page.css", 60000, 90000, "Accept-Encoding: gzip\r\n"},
        {"a range", "part.bin", 20000, 30000, "Range: bytes=25000-\r\n"},
    };
    unsigned seed = 10;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = dir_.Write(c.name, Pattern(c.before, seed++));
        stat_ = FileStat::Of(path);
        ASSERT_TRUE(stat_);
        const std::string now = Pattern(c.after, seed++);
        const std::string fresh = dir_.Write(std::string(c.name) + ".new", now);
        ASSERT_EQ(std::rename(fresh.c_str(), path.c_str()), 0);
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        const std::string tag = Httpd::StaticFileBuffer::CreateEtag(static_cast<int64_t>(c.after), st.st_mtime);

        const Response r = Serve(path, c.headers);
        std::string body = r.Header("Content-Encoding") == "gzip" ? Gunzip(r.Body) : r.Body;
        if (c.headers.starts_with("Range")) {
            ASSERT_EQ(r.Status, 206) << r.Head;
            EXPECT_EQ(r.Header("Content-Range"), "bytes 25000-" + std::to_string(c.after - 1) + "/" +
                                                     std::to_string(c.after));
            EXPECT_TRUE(body == now.substr(25000));
        } else {
            ASSERT_EQ(r.Status, 200) << r.Head;
            EXPECT_TRUE(body == now) << body.size();
        }
        EXPECT_EQ(r.Header("Content-Length"), std::to_string(r.Body.size()));
        EXPECT_NE(r.Header("ETag").find("\"" + tag + "\""), std::string::npos) << r.Head;
    }
}

// A small file is read whole before its head goes out: one that reads
// short of the size its stat gave is answered 500, never with a short body
// or an empty reply. A sysfs attribute is such a file (its stat says 4096
// bytes; a read gives a few).
TEST_F(StaticResponse, ASmallFileThatReadsShortIs500)
{
    const std::string path = "/sys/devices/system/cpu/online";
    const auto stat = FileStat::Of(path);
    if (!stat || stat->Size <= 64)
        GTEST_SKIP() << path << " is not a file that reads short of its size here";
    const Response r = Serve(path);
    EXPECT_EQ(r.Status, 500) << r.Head;
    EXPECT_TRUE(r.Has("Connection: close")) << r.Head;
    EXPECT_NE(r.Body.find(Httpd::HttpdHttpHandles::InternalErrorText), std::string::npos);
    EXPECT_FALSE(Httpd::StaticFileBuffer::ContainsName(path)) << "nor is it cached";
}

}  // namespace
