// An application context created in this process (as the worker creates
// one) and served on a unix socket of a private directory, with a
// web.config that maps the built-in handlers, and a raw client that sends
// one request and reads until the worker closes the connection.
#pragma once

#include "aspd/host/AspNetApplicationHost.h"
#include "aspd/host/QelWebApplicationHost.h"
#include "common/UniqueFd.h"
#include "support/TempDir.h"
#include "unit/net/NetTestSupport.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

namespace AspdTest {

using namespace std::chrono_literals;
using QelCommon::UniqueFd;
using Clock = std::chrono::steady_clock;

// Runs a web application inside the test process and talks to it as a raw HTTP client. AppSite
// writes the configuration and pages into a temporary directory and creates the host; Start then
// binds the socket and must come before Exchange, which needs its path. Exchange connects a new
// Client, sends the request from a second thread, reads until the connection ends and lets Parse
// split the bytes into a Response. Host log lines collect under a mutex for LogHas.
inline constexpr std::string_view kWebConfig = R"(<?xml version="1.0"?>
<configuration>
  <system.web>
    <globalization responseEncoding="utf-8" />
    <customErrors mode="Off" />
    <httpHandlers>
      <add path="*.echo" verb="*" type="EchoHandler" />
      <add path="*.aspx" verb="*" type="EchoHandler" />
      <add path="*.status" verb="GET,POST" type="StatusHandler" />
      <add path="*.slow" verb="*" type="SlowHandler" />
      <add path="*.lost" verb="*" type="NoSuchHandler" />
    </httpHandlers>
  </system.web>
  <system.webServer>
    <httpProtocol>
      <customHeaders>
        <add name="X-Site" value="demo" />
        <add name="X-AspNet-Version" value="4.0" />
        <add name="Content-Length" value="999" />
        <add name="Connection" value="keep-alive" />
        <add name="Date" value="yesterday" />
        <add name="X-Bad" value="a&#13;&#10;Injected: yes" />
        <add name="Bad Name" value="x" />
      </customHeaders>
    </httpProtocol>
  </system.webServer>
</configuration>
)";

using NetTest::EnsureNet;

// Waits that keep tests short but leave a loaded machine room.
inline QelAspd::AspxCore::IntakeLimits TestLimits()
{
    // All three waits are 3 s, below the 10 s that ReadAll waits by default, so a limit that runs
    // out here does so before the client gives up.
    QelAspd::AspxCore::IntakeLimits limits;
    limits.FirstReceiveMsec = 3000;
    limits.Timeouts.headBaseMs = 3000;
    limits.Timeouts.bodyGraceMs = 3000;
    return limits;
}

struct Response {
    // The bytes as received; Parse fills this even when no complete head came, and it keeps the
    // chunk framing that body loses.
    std::string raw;
    std::string statusLine;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;       // decoded when it came chunked
    bool complete = false;  // a head ending in a blank line arrived
    bool chunked = false;   // Transfer-Encoding: chunked
    bool lastChunk = false; // a chunked body that was ended, not cut

    // The code follows the nine characters of "HTTP/1.1 ", so "HTTP/1.1 404 Not Found" gives 404.
    // A line shorter than 12 characters, or none, gives 0.
    int Status() const { return statusLine.size() >= 12 ? std::stoi(statusLine.substr(9, 3)) : 0; }
    // Shows duplicates, which Header hides. The case of the name does not matter.
    size_t Count(std::string_view name) const
    {
        size_t n = 0;
        for (const auto& h : headers)
            n += strcasecmp(h.first.c_str(), std::string(name).c_str()) == 0;
        return n;
    }
    // The first match wins. An absent header and an empty one both give "", so use Count to tell
    // them apart.
    std::string Header(std::string_view name) const
    {
        for (const auto& h : headers)
            if (strcasecmp(h.first.c_str(), std::string(name).c_str()) == 0)
                return h.second;
        return "";
    }
};

// The data of a chunked body, and whether its last chunk came.
inline std::pair<std::string, bool> Dechunk(std::string_view body)
{
    // Traced on "5\r\nhello\r\n0\r\n\r\n": size 5 appends "hello" and drops seven bytes, then size
    // 0 with a blank line behind it returns {"hello", true}.
    std::string out;
    for (;;) {
        const size_t eol = body.find("\r\n");
        if (eol == std::string_view::npos)
            return {out, false};
        size_t size = 0;
        const std::string line(body.substr(0, eol));
        try {
            // Sizes are hexadecimal and parsing stops at the first other character, so "1a;x"
            // reads as 26. A line that starts with no number throws and counts as a cut body.
            size = std::stoul(line, nullptr, 16);
        } catch (const std::exception&) {
            return {out, false};
        }
        body.remove_prefix(eol + 2);
        if (size == 0)
            return {out, body.starts_with("\r\n")};
        // The chunk needs its data and the CRLF behind it. With size 5 and only "hel" left, "hel"
        // is kept and the body is reported as cut; the min also covers data that came whole
        // without its CRLF.
        if (body.size() < size + 2) {
            out.append(body.substr(0, std::min(size, body.size())));
            return {out, false};
        }
        out.append(body.substr(0, size));
        body.remove_prefix(size + 2);
    }
}

inline Response Parse(std::string raw)
{
    Response r;
    r.raw = std::move(raw);
    // Without a blank line there is no complete head: only raw is filled, and Status gives 0.
    const size_t end = r.raw.find("\r\n\r\n");
    if (end == std::string::npos)
        return r;
    r.complete = true;
    r.body = r.raw.substr(end + 4);
    size_t at = r.raw.find("\r\n");
    r.statusLine = r.raw.substr(0, at);
    // at stands on the CRLF before the next header line. The last header's CRLF is the start of
    // the blank line, so at reaches end and the loop stops; a head without headers never enters
    // it.
    while (at < end) {
        const size_t next = r.raw.find("\r\n", at + 2);
        const std::string line = r.raw.substr(at + 2, next - at - 2);
        // The value starts two characters after the colon, which expects the form "Name: value".
        // Lines without a colon are left out.
        const size_t colon = line.find(':');
        if (colon != std::string::npos)
            r.headers.emplace_back(line.substr(0, colon), line.substr(colon + 2));
        at = next;
    }
    // Done after the header loop because it looks the header up. From here body holds the decoded
    // data.
    if (strcasecmp(r.Header("Transfer-Encoding").c_str(), "chunked") == 0) {
        r.chunked = true;
        std::tie(r.body, r.lastChunk) = Dechunk(r.body);
    }
    return r;
}

// A client connection to a unix socket.
class Client {
public:
    explicit Client(const std::string& path)
    {
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        // snprintf cuts a path that is too long for sun_path and still ends it with a zero byte.
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
        fd_ = UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        EXPECT_EQ(::connect(fd_.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << path;
    }

    void Send(std::string_view bytes)
    {
        // send may take only part of the bytes, so the rest is sent again until none is left.
        while (!bytes.empty()) {
            // MSG_NOSIGNAL turns a write to a closed connection into an error; without it SIGPIPE
            // would end the whole test process. The error just stops sending, as the answer may
            // already be there to read.
            const ssize_t n = ::send(fd_.Get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0)
                return;
            bytes.remove_prefix(static_cast<size_t>(n));
        }
    }

    // Everything until the worker closes, or until `wait` passes.
    std::string ReadAll(std::chrono::milliseconds wait = 10s)
    {
        std::string out;
        // One deadline for the whole answer, so a worker that trickles bytes cannot extend the
        // wait.
        const auto deadline = Clock::now() + wait;
        char buf[65536];
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0) {
                timedOut = true;
                return out;
            }
            pollfd p{fd_.Get(), POLLIN, 0};
            // A timeout or an interrupted poll goes back to the deadline check, which decides
            // whether to go on.
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0)
                continue;
            const ssize_t n = ::recv(fd_.Get(), buf, sizeof buf, 0);
            // An orderly close and a receive error both end the answer here, with timedOut left
            // false.
            if (n <= 0)
                return out;
            out.append(buf, static_cast<size_t>(n));
        }
    }

    // Set when ReadAll ran out of time with the connection still open; ReadAll does not clear it
    // again.
    bool timedOut = false;

private:
    UniqueFd fd_;
};

// A listening unix socket at path (invalid when it cannot be made).
inline UniqueFd ListenUnix(const std::string& path)
{
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // bind also fails when the path already exists, so each socket needs a fresh path.
    if (::bind(fd.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd.Get(), 128) != 0)
        return {};
    return fd;
}

class AppSite {
public:
    using Files = std::vector<std::pair<std::string, std::string>>;

    explicit AppSite(std::string_view webConfig = kWebConfig, QelAspd::AspxCore::IntakeLimits limits = TestLimits(),
                     std::string virtualPath = "/", const Files& files = {})
    {
        EnsureNet();
        // An empty webConfig leaves the site without the file instead of writing an empty one.
        if (!webConfig.empty())
            dir.Write("www/web.config", webConfig);
        // Names are relative to the site root. The two fixed pages are written afterwards and
        // replace entries of the same name.
        for (const auto& [name, content] : files)
            dir.Write("www/" + name, content);
        dir.Write("www/docs/default.aspx", "page");
        dir.Write("www/index.echo", "x");
        QelAspd::QelWebApplicationHost::Options options;
        options.WorkerDirectory = dir.Dir() + "work";
        options.Host.Limits = limits;
        // The callback holds this, so log and its mutex must outlive the host.
        options.Host.SystemLog = [this](const std::string& line) {
            std::lock_guard lock(logLock);
            log.push_back(line);
        };
        host = std::dynamic_pointer_cast<QelAspd::AspxCore::AspNetApplicationHost>(
            QelAspd::QelWebApplicationHost::CreateApplicationHost("unitsite", virtualPath, dir.Dir() + "www/", options));
        host->Configure("unitsite", nullptr, "", false, true);
    }

    ~AppSite()
    {
        // Accepting stops before the members the host's callback uses are destroyed. The check
        // allows for a test that has reset host.
        if (host)
            host->StopAccepting();
    }

    // Apart from the constructor because ASSERT_TRUE needs a function returning void, and so that
    // a test can adjust the host before it serves.
    void Start()
    {
        socketPath = dir.Dir() + "app.sock";
        listener = ListenUnix(socketPath);
        ASSERT_TRUE(listener);
        // The host gets a descriptor of its own for the same socket; closing one leaves the other
        // open.
        host->StartAccept(::dup(listener.Get()));
    }

    Response Exchange(std::string_view request, std::chrono::milliseconds wait = 10s)
    {
        // Sent from a thread: a handler may answer while the body arrives.
        Client c(socketPath);
        // The thread uses c and request by reference, so it is joined before either goes away.
        std::thread sender([&] { c.Send(request); });
        Response r = Parse(c.ReadAll(wait));
        sender.join();
        return r;
    }

    // Looks only at lines logged so far and does not wait for later ones.
    bool LogHas(std::string_view text)
    {
        std::lock_guard lock(logLock);
        for (const auto& line : log)
            if (line.find(text) != std::string::npos)
                return true;
        return false;
    }

    // Members are destroyed in reverse order: the host goes before the log and mutex its callback
    // uses, and the directory goes last.
    TestSupport::TempDir dir;
    std::mutex logLock;
    std::vector<std::string> log;
    std::shared_ptr<QelAspd::AspxCore::AspNetApplicationHost> host;
    std::string socketPath;
    UniqueFd listener;
};

}  // namespace AspdTest
