// Application contexts of a worker: how one is set up (site id, module
// directory, web.config, its own temporary directory, hosting environment),
// the host made outside a context, the warm-up, and the worker's list over
// a real unix listener: every context accepts, an unloaded one is replaced
// by the first check 3 s after its report (one per check, on an injected
// clock), a connection taken before the unload still gets its reply, and
// nothing is replaced after the worker's own unload.
#include "aspd/host/AspApplicationHostHelper.h"
#include "aspd/host/QelWebApplicationHost.h"
#include "aspd/hosting/AppDomain.h"
#include "aspd/hosting/HostingEnvironment.h"
#include "unit/aspd/AppSiteFixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <set>
#include <sys/stat.h>

namespace {

using namespace AspdTest;
using QelAspd::AspApplicationHostHelper;
using QelAspd::QelWebApplicationHost;
using QelAspd::AspxCore::AspNetApplicationHost;
namespace fs = std::filesystem;

// The warm-up asks for default.aspx, so its RecordHandler line in the log shows which context
// warmed up and how often.
constexpr std::string_view kContextConfig = R"(<configuration><system.web><httpHandlers>
  <add path="*.echo" verb="*" type="EchoHandler" />
  <add path="*.unload" verb="*" type="UnloadHandler" />
  <add path="default.aspx" verb="*" type="RecordHandler" />
  <add path="*.slow" verb="*" type="SlowHandler" />
</httpHandlers></system.web></configuration>)";

std::string Get(std::string_view target) { return "GET " + std::string(target) + " HTTP/1.1\r\nHost: a\r\n\r\n"; }

// The value of the first body line that starts with "key: ", or "" if there is none. For "context:
// 5\napplication: unit_site" and the key "application", the first line ends at 10, the second
// starts at 11 and matches the 13-character prefix, and "unit_site" is returned. Callers pass the
// context line to std::stoi, which throws on "", so a reply without that line fails the test.
std::string Line(const Response& r, std::string_view key)
{
    const std::string prefix = std::string(key) + ": ";
    for (size_t at = 0; at < r.body.size();) {
        size_t end = r.body.find('\n', at);
        if (end == std::string::npos)
            end = r.body.size();
        // compare stops at the end of the body, so a last line shorter than the prefix just does
        // not match. A key in the middle of a line is not found, because the search moves from
        // line start to line start.
        if (r.body.compare(at, prefix.size(), prefix) == 0)
            return r.body.substr(at + prefix.size(), end - at - prefix.size());
        at = end + 1;
    }
    return "";
}

// Makes a context the way a worker does, with an empty virtual path, which the set-up reports as
// "/". Exceptions from the creation reach the caller; the result is null if the host made is of
// another type.
std::shared_ptr<AspNetApplicationHost> Make(const std::string& site, const std::string& root, const std::string& work,
                                            QelAspd::AspxCore::LogSink log = {})
{
    QelWebApplicationHost::Options options;
    options.WorkerDirectory = work;
    options.Host.Limits = TestLimits();
    options.Host.SystemLog = std::move(log);
    return std::dynamic_pointer_cast<AspNetApplicationHost>(
        QelWebApplicationHost::CreateApplicationHost(site, "", root, options));
}

// Polls every 5 ms. The condition is tested before the deadline, so it runs at least once and one
// that already holds costs no wait. False means the time ran out, and the caller has to check for
// that.
template <class Cond>
bool WaitFor(Cond cond, std::chrono::milliseconds limit = 5s)
{
    const auto deadline = Clock::now() + limit;
    while (!cond()) {
        if (Clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// The expected names follow one rule: the exact lower-case spelling wins, otherwise the first in
// byte order. Capitals sort before small letters, so WEB.CONFIG comes before Web.config and
// wEB.config, whatever order the directory lists them in.
TEST(AspdDomains, FindWebConfigIsDeterministic)
{
    struct Case {
        std::vector<std::string> files;
        std::string found;
    } cases[] = {
        {{"web.config", "Web.config", "WEB.CONFIG"}, "web.config"},
        {{"Web.config", "WEB.CONFIG", "wEB.config"}, "WEB.CONFIG"},
        {{"Web.Config"}, "Web.Config"},
        {{"web.configs", "app.config"}, ""},
        {{}, ""},
    };
    for (const auto& c : cases) {
        TestSupport::TempDir dir;
        for (const auto& name : c.files)
            dir.Write("app/" + name, "<configuration/>");
        // The case without files writes nothing, so the folder is made here; otherwise that case
        // would test a missing folder instead of an empty one.
        fs::create_directories(dir.Dir() + "app");
        EXPECT_EQ(QelWebApplicationHost::FindWebConfig(dir.Dir() + "app"), c.found.empty() ? "" : dir.Dir() + "app/" + c.found)
            << c.files.size();
    }
    TestSupport::TempDir dir;
    // The directory has the preferred spelling, so a search by name alone would pick it. The call
    // below also ends its path in a slash, which must not be doubled in the result.
    fs::create_directories(dir.Dir() + "app/web.config");
    dir.Write("app/Web.config", "x");
    EXPECT_EQ(QelWebApplicationHost::FindWebConfig(dir.Dir() + "app/"), dir.Dir() + "app/Web.config")
        << "a directory of that name is not the file";
    // A missing folder and an empty path give "" like a folder without the file; neither throws.
    EXPECT_EQ(QelWebApplicationHost::FindWebConfig(dir.Dir() + "none"), "");
    EXPECT_EQ(QelWebApplicationHost::FindWebConfig(""), "");
}

TEST(AspdDomains, ContextSetUp)
{
    TestSupport::TempDir dir;
    const std::string work = dir.Dir() + "work";
    // A web.config only in the module directory (spelled "Bin") is used.
    dir.Write("www/Bin/Web.config", std::string(kContextConfig));
    // The root is passed without a slash at its end, while the base and the paths built on it
    // below have one. The space in the site name becomes an underscore in every id.
    auto host = Make("my site", dir.Dir() + "www", work);
    ASSERT_TRUE(host);
    const auto& domain = host->Domain();
    ASSERT_TRUE(domain);
    const auto setup = domain->SetupInformation();
    const std::string base = dir.Dir() + "www/";
    EXPECT_EQ(domain->FriendlyName(), "my_site");
    EXPECT_EQ(setup.ApplicationName, "my_site");
    EXPECT_EQ(setup.ApplicationBase, base);
    EXPECT_EQ(setup.PrivateBinPath, base + "Bin");
    EXPECT_EQ(setup.PrivateBinPathProbe, "*");
    EXPECT_EQ(setup.ConfigurationFile, base + "Bin/Web.config");
    EXPECT_EQ(host->Runtime().ConfigurationFile(), base + "Bin/Web.config") << "the runtime reads the set-up's file";
    // Handlers are present only if the file was really read, which its path alone does not show.
    EXPECT_TRUE(host->Runtime().Configuration().HttpHandlers.has_value());
    EXPECT_TRUE(setup.DisallowCodeDownload);
    EXPECT_EQ(setup.LoaderOptimization, QelAspd::Hosting::LoaderOptimization::MultiDomain);
    EXPECT_EQ(setup.DynamicBase, setup.CachePath);
    // The context's own directory lies directly under the worker's, and the site id is one level
    // further down.
    EXPECT_EQ(fs::path(setup.DynamicBase).parent_path().string(), work);
    EXPECT_EQ(domain->DynamicDirectory(), setup.DynamicBase + "/my_site");
    EXPECT_EQ(setup.ShadowCopyFiles, "true") << "shadow copying is on without the section";
    EXPECT_EQ(setup.ShadowCopyDirectories, base + "Bin");

    using namespace QelAspd::Hosting::DataKeys;
    const std::pair<const char*, std::string> items[] = {
        {AppDomain, "*"},          {AppPath, base},       {AppVPath, "/"},
        {AppId, "my_site"},        {DomainId, "my_site"}, {HostingVirtualPath, "/"},
        {AppDataPath, base + "App_Data"}, {DataDirectory, base + "App_Data"}, {HostedApplication, "yes"},
    };
    for (const auto& [key, value] : items)
        EXPECT_EQ(domain->GetDataText(key).value_or("<none>"), value) << key;
    EXPECT_FALSE(domain->GetDataText(HostingInstallDir).value_or("").empty());
    // Current() is asked from inside the context, because the environment checked is the one that
    // belongs to it.
    domain->DoCallBack([] {
        const auto environment = QelAspd::Hosting::HostingEnvironment::Current();
        EXPECT_TRUE(environment->IsHosted);
        EXPECT_EQ(environment->SiteName, "my_site");
    });
    EXPECT_EQ(host->DomainId(), domain->Id());

    // Without any web.config: the base's (missing) one; no "bin" at all:
    // the base + "bin". Each context has a directory of its own.
    TestSupport::TempDir bare;
    // Nothing is written under bare, so even www is missing: the set-up names these paths without
    // needing them to exist. Both hosts share site, root and worker directory, which leaves the
    // context itself as the only thing to tell their directories apart.
    auto first = Make("bare", bare.Dir() + "www", work);
    auto second = Make("bare", bare.Dir() + "www", work);
    // A copy, since its DynamicBase is still needed after the first host is gone.
    const auto a = first->Domain()->SetupInformation();
    const auto b = second->Domain()->SetupInformation();
    EXPECT_EQ(a.ConfigurationFile, bare.Dir() + "www/web.config");
    EXPECT_EQ(a.PrivateBinPath, bare.Dir() + "www/bin");
    EXPECT_NE(a.DynamicBase, b.DynamicBase);
    struct stat st {};
    ASSERT_EQ(::stat(a.DynamicBase.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_NE(first->DomainId(), second->DomainId());
    // Dropping this pointer is enough to end the context and remove its directory. The second
    // context of the same site must keep its own.
    first.reset();
    EXPECT_FALSE(fs::exists(a.DynamicBase)) << "a context's directory goes with it";
    EXPECT_TRUE(fs::exists(b.DynamicBase));

    // The section can turn shadow copying off.
    TestSupport::TempDir off;
    off.Write("www/web.config",
              "<configuration><system.web><hostingEnvironment shadowCopyBinAssemblies=\"False\"/></system.web></configuration>");
    // The value is read without regard to case, as "False" shows. Switched off, the set-up holds
    // an empty text, not "false".
    auto quiet = Make("off", off.Dir() + "www", work);
    EXPECT_EQ(quiet->Domain()->SetupInformation().ShadowCopyFiles, "");
    EXPECT_EQ(quiet->Runtime().Configuration().ShadowCopyBinAssemblies, std::optional<bool>(false));
}

TEST(AspdDomains, CreationFailuresAndTheHostOutsideAContext)
{
    TestSupport::TempDir dir;
    // An empty site or root is a bad argument; a missing worker directory is a runtime error, so a
    // caller can tell the two apart.
    EXPECT_THROW(Make("", dir.Dir() + "www", dir.Dir() + "work"), std::invalid_argument);
    EXPECT_THROW(Make("s", "", dir.Dir() + "work"), std::invalid_argument);
    EXPECT_THROW(Make("s", dir.Dir() + "www", ""), std::runtime_error) << "no worker directory";
    // A plain file where a parent directory is needed makes the creation of work/sub fail.
    dir.Write("work", "a file");
    EXPECT_ANY_THROW(Make("s", dir.Dir() + "www", dir.Dir() + "work/sub"));

    // Made in the worker itself: inert, and configuring or accepting raises.
    auto outside = AspNetApplicationHost::Create({});
    // Id 0 stands for no context at all, in line with the null Domain() below.
    EXPECT_EQ(outside->DomainId(), 0);
    EXPECT_EQ(outside->Domain(), nullptr);
    EXPECT_THROW(outside->Configure("s", nullptr, "", false, true), std::logic_error);
    EXPECT_THROW(outside->StartAccept(-1), std::logic_error);
    EXPECT_EQ(outside->AspWorkingCount(), 0);
    // Has to be harmless without a context: an exception here would fail the test.
    outside->UnLoadAppDomain();
}

TEST(AspdDomains, WarmUpRunsTheFirstPageOnceAndDropsItsOutput)
{
    TestSupport::TempDir dir;
    dir.Write("www/web.config", kContextConfig);
    dir.Write("www/default.aspx", "page");
    dir.Write("www/index.html", "page");
    // The lock and the log are declared before the hosts, so they are destroyed after them; both
    // log sinks hold references to them.
    std::mutex lock;
    std::vector<std::string> log;
    auto host = Make("warm", dir.Dir() + "www", dir.Dir() + "work", [&](const std::string& line) {
        std::lock_guard guard(lock);
        log.push_back(line);
    });
    testing::internal::CaptureStdout();
    host->Preheating();
    const std::string printed = testing::internal::GetCapturedStdout();
    // Read without waiting, so Preheating must have finished the page before it returned. Exactly
    // one line also means that index.html, which is there too, was not run through the recording
    // handler.
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0], "* DEBUG: QelAspd context " + std::to_string(host->DomainId()) + " recorded GET /default.aspx");
    // What the page writes as its reply has nowhere to go in a warm-up, and it must not end up on
    // the worker's standard output.
    EXPECT_EQ(printed.find("recorded"), std::string::npos);

    // A second host in the same context: a warning, and it serves.
    auto second = host->Domain()->CreateInstance<AspNetApplicationHost>([&] {
        QelAspd::AspxCore::HostOptions options;
        options.SystemLog = [&](const std::string& line) {
            std::lock_guard guard(lock);
            log.push_back(line);
        };
        return AspNetApplicationHost::Create(options);
    });
    EXPECT_EQ(second->DomainId(), host->DomainId());
    EXPECT_NE(log.back().find("second host"), std::string::npos) << log.back();
}

// The worker's list of contexts over a unix listener, on a clock the test
// moves.
struct Worker {
    // Only prepares the list; the contexts are made by Start, which each test calls itself. That
    // leaves room to count descriptors first or to call Init again with other values.
    explicit Worker(int domains, std::string_view config = kContextConfig)
    {
        EnsureNet();
        dir.Write("www/web.config", config);
        dir.Write("www/default.aspx", "page");
        socketPath = dir.Dir() + "app.sock";
        listener = ListenUnix(socketPath);
        EXPECT_TRUE(listener);
        fs::create_directories(dir.Dir() + "work");
        AspApplicationHostHelper::Environment env;
        // This callback and the log sink keep a pointer to the Worker, so it must stay where it
        // was built.
        env.NowTicks = [this] { return now.load(); };
        env.SystemLog = [this](const std::string& line) {
            std::lock_guard guard(lock);
            log.push_back(line);
        };
        env.Limits = TestLimits();
        helper = AspApplicationHostHelper::Create(env);
        // The listener goes in as a plain descriptor and the Worker keeps ownership of it; the
        // contexts accept on duplicates.
        helper->Init("unit site", "", dir.Dir() + "www", listener.Get(), "", false, true, domains, dir.Dir() + "work");
    }

    // Opens a new connection for each request, so any context that is accepting may answer. Tests
    // that need a certain one have to ask repeatedly.
    Response Ask(std::string_view target)
    {
        Client c(socketPath);
        c.Send(Get(target));
        return Parse(c.ReadAll());
    }

    // The set is ordered, so begin() is the lowest id and rbegin() the highest; the tests use
    // both.
    std::set<int> Ids() const
    {
        std::set<int> ids;
        for (const auto& [id, marked] : helper->Contexts())
            ids.insert(id);
        return ids;
    }

    // Counts contexts that have reported their unload but are still in the list. The number rises
    // with a report and falls when a check replaces one.
    int Marked() const
    {
        int n = 0;
        for (const auto& [id, marked] : helper->Contexts())
            n += marked;
        return n;
    }

    size_t LogCount(std::string_view text)
    {
        // Contexts write to the log from threads of their own, so even counting needs the lock.
        std::lock_guard guard(lock);
        return static_cast<size_t>(
            std::count_if(log.begin(), log.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; }));
    }

    // Unloads contexts through the unload handler until `count` reported.
    void UnloadUntil(int count)
    {
        // With two contexts and count 2, the first 200 raises Marked() from 0 to 1 and the next
        // from 1 to 2. Waiting after each 200 matters, because the report may come later than the
        // reply; without it a further request could go out too early. Another status unloads
        // nothing and is simply tried again, at most 40 times.
        for (int attempt = 0; attempt < 40 && Marked() < count; ++attempt) {
            const int before = Marked();
            const Response r = Ask("/x.unload");
            if (r.Status() == 200)
                WaitFor([&] { return Marked() > before; });
        }
        // A fatal failure leaves only this helper, not the test that called it, so the test runs
        // on with the wrong count.
        ASSERT_EQ(Marked(), count);
    }

    TestSupport::TempDir dir;
    std::string socketPath;
    UniqueFd listener;
    // Atomic because the callback may read it on another thread while the test moves it.
    std::atomic<long> now{1000000};
    std::mutex lock;
    std::vector<std::string> log;
    // Declared last and so destroyed first, while the clock, the log and its lock, the listener
    // and the directory that it uses still exist.
    std::shared_ptr<AspApplicationHostHelper> helper;
};

// Descriptors of this process open on the same socket as fd.
int DescriptorsOnSocketOf(int fd)
{
    // Duplicates of a descriptor share the socket's device and inode numbers, which is how they
    // are recognised. The count includes fd itself.
    struct stat mine {};
    ::fstat(fd, &mine);
    int count = 0;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        struct stat st {};
        // stat follows the /proc entry to the open socket. An entry that closes while the
        // directory is read fails here and is skipped.
        if (::stat(entry.path().c_str(), &st) == 0 && st.st_ino == mine.st_ino && st.st_dev == mine.st_dev)
            ++count;
    }
    return count;
}

TEST(AspdDomains, EveryContextAcceptsOnItsOwnDuplicate)
{
    Worker w(2);
    // Taken before Start, so that only the change is judged: one more descriptor per context, and
    // back to this number once the helper is gone.
    const int before = DescriptorsOnSocketOf(w.listener.Get());
    w.helper->Start();
    EXPECT_EQ(DescriptorsOnSocketOf(w.listener.Get()), before + 2);
    const std::set<int> ids = w.Ids();
    ASSERT_EQ(ids.size(), 2u);
    EXPECT_EQ(std::distance(fs::directory_iterator(w.dir.Dir() + "work"), fs::directory_iterator()), 2)
        << "a temporary directory per context";
    std::set<int> answered;
    // Which context takes a connection is not fixed, so the loop asks until both have answered.
    // The limit of 200 ends it if one never accepts.
    for (int i = 0; i < 200 && answered.size() < 2; ++i) {
        const Response r = w.Ask("/x.echo");
        ASSERT_EQ(r.Status(), 200);
        answered.insert(std::stoi(Line(r, "context")));
        EXPECT_EQ(Line(r, "application"), "unit_site");
    }
    // Equal sets mean that both contexts answered and that no unknown id did.
    EXPECT_EQ(answered, ids);
    // Each warmed up once.
    EXPECT_TRUE(WaitFor([&] { return w.LogCount(" recorded GET /default.aspx") == 2; }));
    // A total of two could also come from one context warming up twice; the count per id rules
    // that out.
    for (int id : ids)
        EXPECT_EQ(w.LogCount("context " + std::to_string(id) + " recorded"), 1u);
    // The duplicates must be closed by the time this returns, as the next line does not wait. The
    // directories may take longer.
    w.helper.reset();
    EXPECT_EQ(DescriptorsOnSocketOf(w.listener.Get()), before);
    // A context ends with its last connection's task.
    EXPECT_TRUE(WaitFor([&] { return fs::is_empty(w.dir.Dir() + "work"); }))
        << "the contexts' directories went with them";
}

TEST(AspdDomains, UnloadedContextsAreReplacedOnePerCheckAfterThreeSeconds)
{
    Worker w(2);
    w.helper->Start();
    const std::set<int> first = w.Ids();
    // A connection taken before the unloads whose head comes after them.
    Client late(w.socketPath);
    // Only the request line goes out, so the context that took the connection holds it with an
    // unfinished head while the unloads happen.
    late.Send("GET /x.echo HTTP/1.1\r\n");
    // Time for a context to accept the connection; were it still in the backlog, a replacement
    // would answer it in place of the old context.
    std::this_thread::sleep_for(200ms);

    w.UnloadUntil(2);
    EXPECT_EQ(w.LogCount(" unloads."), 2u);
    // Requests sent meanwhile wait in the backlog for the replacements.
    std::vector<std::future<Response>> waiting;
    // Each request blocks until it is answered, and both contexts have unloaded, so they need
    // threads of their own while the test moves the clock.
    for (int i = 0; i < 3; ++i)
        waiting.push_back(std::async(std::launch::async, [&] { return w.Ask("/x.echo"); }));

    // The clock stood still during the unloads, so both reports carry the same time. One
    // millisecond short of the limit nothing happens; at exactly the limit both are due.
    w.now += AspApplicationHostHelper::kReplaceAfterMs - 1;
    w.helper->CheckAppDomainUnload();
    EXPECT_EQ(w.Ids(), first) << "not before 3 s";
    w.now += 1;
    w.helper->CheckAppDomainUnload();
    EXPECT_EQ(w.Marked(), 1) << "one per check";
    // The clock does not move before this check: the second context was already due and only
    // waited its turn.
    w.helper->CheckAppDomainUnload();
    EXPECT_EQ(w.Marked(), 0);
    const std::set<int> second = w.Ids();
    ASSERT_EQ(second.size(), 2u);
    // Compared with the highest of the old ids, so each new one is above both.
    for (int id : second)
        EXPECT_GT(id, *first.rbegin()) << "ids are never reused";
    EXPECT_EQ(w.LogCount(" replaces context "), 2u);

    // The old context still answers the connection it took, and the
    // answer is the unloading reply.
    late.Send("Host: a\r\n\r\n");
    EXPECT_EQ(late.ReadAll(), std::string(AspNetApplicationHost::UnloadingReply));
    for (auto& f : waiting) {
        const Response r = f.get();
        EXPECT_EQ(r.Status(), 200);
        // The waiting requests must have been answered by replacements, not by a context that had
        // already unloaded.
        EXPECT_TRUE(second.count(std::stoi(Line(r, "context")))) << r.raw;
    }
}

TEST(AspdDomains, NothingIsReplacedAfterTheWorkersUnload)
{
    Worker w(2);
    w.helper->Start();
    const std::set<int> ids = w.Ids();
    w.helper->Unload();
    // The unload may still be under way when the call returns, so each context is waited for
    // before the clock moves.
    for (const auto& host : w.helper->Hosts()) {
        auto context = std::dynamic_pointer_cast<AspNetApplicationHost>(host);
        EXPECT_TRUE(WaitFor([&] { return context->IsUnloading(); }));
    }
    // Far beyond the replacement delay, so a context wrongly marked by the worker's unload would
    // be replaced in the next check.
    w.now += 60000;
    w.helper->CheckAppDomainUnload();
    EXPECT_EQ(w.Ids(), ids);
    EXPECT_EQ(w.Marked(), 0);
    EXPECT_EQ(w.LogCount(" unloads."), 0u);
    // A context's report may still arrive after the worker's unload; it must not mark the context
    // for replacement.
    w.helper->OnAppHostUnload(*ids.begin());
    EXPECT_EQ(w.Marked(), 0);
}

TEST(AspdDomains, AReplacementThatCannotBeMadeFailsTheCheck)
{
    Worker w(1);
    w.helper->Start();
    w.UnloadUntil(1);
    // The worker's directory is gone and a file stands in its place.
    fs::rename(w.dir.Dir() + "work", w.dir.Dir() + "work.old");
    w.dir.Write("work", "x");
    // Exactly the delay, so the one unloaded context is due and the check has to try to create its
    // successor.
    w.now += AspApplicationHostHelper::kReplaceAfterMs;
    EXPECT_ANY_THROW(w.helper->CheckAppDomainUnload());
    // The old entry is removed before the new context is made, so a failed creation leaves the
    // list empty instead of keeping a context that no longer accepts.
    EXPECT_TRUE(w.Ids().empty()) << "the unloaded context left the list all the same";
}

TEST(AspdDomains, ASiteWithoutARootAnswers404ToEverything)
{
    // The folder named does not exist (a typo), or none is named: nothing
    // of any folder is run or read, the worker's own directory included.
    for (const bool named : {true, false}) {
        SCOPED_TRACE(named ? "missing folder" : "no folder");
        Worker w(1);
        // A valid configuration and a page in the worker's own directory act as bait: if a missing
        // root fell back to that directory, /x.echo would be run and answer 200.
        w.dir.Write("work/web.config", std::string(kContextConfig));
        w.dir.Write("work/x.echo", "x");
        // A second Init before Start replaces the root given by the constructor, whose www does
        // exist.
        w.helper->Init("unit site", "", named ? w.dir.Dir() + "wwww" : "", w.listener.Get(), "", false, true, 1,
                       w.dir.Dir() + "work");
        w.helper->Start();
        // The targets cover a handler, the root, the default page, the configuration file and a
        // plain file, so no route may answer in its own way.
        for (const char* target : {"/x.echo", "/", "/default.aspx", "/web.config", "/favicon.ico"}) {
            const Response r = w.Ask(target);
            EXPECT_EQ(r.Status(), 404) << target;
            // The 404 must state its true body length, because a client relies on it to know where
            // the reply ends.
            EXPECT_EQ(r.Header("Content-Length"), std::to_string(r.body.size())) << target;
        }
        w.helper->Unload();
    }
}

TEST(AspdDomains, TheListNeedsARootAndCreationErrorsPass)
{
    auto helper = AspApplicationHostHelper::Create();
    // Init must throw before it uses descriptor 3, which this test did not open as a listener.
    EXPECT_THROW(helper->Init("s", "/", "", 3, "", false, true, 1, ""), std::invalid_argument)
        << "no root and no directory of its own";
    Worker w(0);
    // No contexts are asked for, yet Start still tries to make one and fails for want of a worker
    // directory. The backslash in the virtual path is accepted by Init.
    w.helper->Init("unit site", "app\\", w.dir.Dir() + "www", w.listener.Get(), "", false, true, 0, "");
    EXPECT_THROW(w.helper->Start(), std::runtime_error) << "a context needs the worker's directory";
    EXPECT_TRUE(w.Ids().empty());
    // "HEAD" and the space before it show that case and blanks do not matter. The unknown "bad=x"
    // is ignored, and the negative "first=-1" does not replace the 10 set earlier.
    const auto limits = AspApplicationHostHelper::ParseLimits(
        "first=10, HEAD=20,headmax=25,headbytes=7,body=30,rate=40,inflight=2,bad=x,first=-1");
    EXPECT_EQ(limits.FirstReceiveMsec, 10);
    EXPECT_EQ(limits.Timeouts.headBaseMs, 20);
    EXPECT_EQ(limits.Timeouts.headMaxMs, 25);
    EXPECT_EQ(limits.Timeouts.headBytesPerExtraSecond, 7);
    EXPECT_EQ(limits.Timeouts.bodyGraceMs, 30);
    EXPECT_EQ(limits.Timeouts.bodyMinBytesPerSecond, 40);
    EXPECT_EQ(limits.MaxInFlight, 2);
    // Without a headmax the ceiling stays at its default of 40000, which a head of 500 does not
    // touch. A head of 50000 would start above that, so the ceiling rises to 50000 with it.
    EXPECT_EQ(AspApplicationHostHelper::ParseLimits("head=500").Timeouts.headMaxMs, 40000);
    EXPECT_EQ(AspApplicationHostHelper::ParseLimits("head=50000").Timeouts.headMaxMs, 50000)
        << "the ceiling is never below the start";
}

}  // namespace
