// Server contexts across reloads: a context the table no longer serves
// stays whole for the sessions made from it and is freed, with its loop
// copies, once the last of them ends; reloads and stops race hand-shakes
// without harm.
#include "common/LibSslApis.h"
#include "common/LibSslHelper.h"
#include "TlsTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

using namespace QelTlsTest;
using QelCommon::LibSslHelper;

namespace {

// Counts the freed contexts that a test marked.
struct FreedContexts {
    static inline std::atomic<int> count{0};

    static void OnFree(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*)
    {
        if (ptr != nullptr)
            count.fetch_add(1);
    }
    static int Index()
    {
        static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, &OnFree);
        return index;
    }
    static void Mark(SSL_CTX* ctx) { ASSERT_EQ(SSL_CTX_set_ex_data(ctx, Index(), ctx), 1); }
};

struct ServedGuard {
    ~ServedGuard() { LibSslHelper::ServeContexts({}); }
};

// A server session as the acceptor makes one: on the chosen context, moved
// to its copy for the loop; the look-up's reference is dropped after.
MemSession AcceptorSession(std::string_view name, int loop)
{
    auto chosen = LibSslHelper::ChooseCtx(name, true, loop);
    if (!chosen.Ctx)
        return {};
    MemSession server = NewMemSession(chosen.Ctx.get(), true);
    if (chosen.LoopCtx != chosen.Ctx.get() && SSL_set_SSL_CTX(server.Ssl.get(), chosen.LoopCtx) == nullptr)
        return {};
    return server;
}

MemSession ClientFor(SSL_CTX* clientCtx, const char* name)
{
    MemSession client = NewMemSession(clientCtx, false);
    QelCommon::LibSslApis::SSL_set_tlsext_host_name(client.Ssl.get(), name);
    return client;
}

}  // namespace

TEST(LibSslHelperReload, ReplacedContextIsFreedWhenItsLastSessionEnds)
{
    ServedGuard guard;
    LibSslHelper::UseLoopContexts(2);
    TempDir dir;
    auto oldCert = MakeCert(dir, "qel-reload-old");
    auto newCert = MakeCert(dir, "qel-reload-new");
    constexpr const char* kName = "site.reload.test";
    auto clientCtx = NewClientCtx();

    auto old = LibSslHelper::CreateCTX({oldCert.Cert}, {oldCert.Key}, "", "");
    FreedContexts::Mark(old.Ctx.get());
    FreedContexts::Mark(LibSslHelper::ForLoop(old.Ctx.get(), 0));
    FreedContexts::Mark(LibSslHelper::ForLoop(old.Ctx.get(), 1));
    std::vector<LibSslHelper::ServedCtx> sites = {{old.Ctx.get(), {kName}}};
    LibSslHelper::ServeContexts(sites);

    auto client = ClientFor(clientCtx.get(), kName);
    auto server = AcceptorSession(kName, 1);
    ASSERT_TRUE(server.Ssl);
    ASSERT_TRUE(HandShake(client, server));
    EXPECT_EQ(PeerCommonName(client.Ssl.get()), "qel-reload-old");

    // The reload: the site's new context takes the name, the old site
    // object goes.
    const int before = FreedContexts::count.load();
    auto next = LibSslHelper::CreateCTX({newCert.Cert}, {newCert.Key}, "", "");
    FreedContexts::Mark(next.Ctx.get());
    sites = {{next.Ctx.get(), {kName}}};
    LibSslHelper::ServeContexts(sites);
    old.Ctx.reset();
    EXPECT_EQ(FreedContexts::count.load(), before) << "freed under a session that uses it";

    auto newClient = ClientFor(clientCtx.get(), kName);
    auto newServer = AcceptorSession(kName, 0);
    ASSERT_TRUE(HandShake(newClient, newServer));
    EXPECT_EQ(PeerCommonName(newClient.Ssl.get()), "qel-reload-new");

    // The connection made before keeps its context.
    const std::string text = "still here";
    ASSERT_EQ(SSL_write(client.Ssl.get(), text.data(), static_cast<int>(text.size())), static_cast<int>(text.size()));
    Feed(server.In, Drain(client.Out));
    char buf[64] = {};
    ASSERT_EQ(SSL_read(server.Ssl.get(), buf, sizeof buf), static_cast<int>(text.size()));
    EXPECT_EQ(std::string(buf, text.size()), text);

    // Its end frees the old context and both its loop copies.
    server = {};
    EXPECT_EQ(FreedContexts::count.load(), before + 3);

    // A stop: the table lets go, and the site's own reference is the last.
    LibSslHelper::ServeContexts({});
    EXPECT_EQ(LibSslHelper::ChooseCtx(kName, true, 0).Ctx, nullptr);
    newServer = {};
    EXPECT_EQ(FreedContexts::count.load(), before + 3);
    next.Ctx.reset();
    EXPECT_EQ(FreedContexts::count.load(), before + 4);
}

// Hand-shake threads choose contexts and move between them by server name
// while the main thread reloads and stops sites in the table; every
// hand-shake that found a context completes with one of the sites'
// certificates, and every context is freed in the end.
TEST(LibSslHelperReload, ReloadsRaceHandShakes)
{
    ServedGuard guard;
    LibSslHelper::UseLoopContexts(2);
    TempDir dir;
    const CertFiles certs[] = {MakeCert(dir, "qel-race-default"), MakeCert(dir, "qel-race-a"),
                               MakeCert(dir, "qel-race-b")};
    const char* const names[] = {"default.race.test", "a.race.test", "b.race.test", "nobody.race.test"};
    constexpr int kReloads = 30;
    constexpr int kThreads = 4;
    constexpr int kHandShakesEach = 40;

    const int freedBefore = FreedContexts::count.load();
    int made = 0;
    auto make = [&](int site) {
        auto created = LibSslHelper::CreateCTX({certs[site].Cert}, {certs[site].Key}, "", "");
        FreedContexts::Mark(created.Ctx.get());
        ++made;
        return std::move(created.Ctx);
    };
    QelCommon::SslCtxPtr sites[3] = {make(0), make(1), make(2)};
    auto serve = [&](bool withA) {
        std::vector<LibSslHelper::ServedCtx> served = {{sites[0].get(), {"*"}}};
        if (withA)
            served.push_back({sites[1].get(), {names[1]}});
        served.push_back({sites[2].get(), {names[2]}});
        LibSslHelper::ServeContexts(served);
    };
    serve(true);

    std::atomic<int> completed{0};
    std::atomic<int> wrong{0};
    std::atomic<int> running{kThreads};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            auto clientCtx = NewClientCtx();
            const std::set<std::string> known = {"qel-race-default", "qel-race-a", "qel-race-b"};
            for (int i = 0; i < kHandShakesEach; ++i) {
                const char* name = names[(t + i) % 4];
                auto client = ClientFor(clientCtx.get(), name);
                auto server = AcceptorSession(name, t % 2);
                if (!server.Ssl)
                    continue;
                if (!HandShake(client, server) || known.count(PeerCommonName(client.Ssl.get())) == 0)
                    wrong.fetch_add(1);
                else
                    completed.fetch_add(1);
                ERR_clear_error();
            }
            running.fetch_sub(1);
        });
    }
    // At least kReloads, and on while hand-shakes go on (bounded).
    for (int round = 0; round < 10 * kReloads && (round < kReloads || running.load() > 0); ++round) {
        const int site = round % 3;
        QelCommon::SslCtxPtr replaced = std::exchange(sites[site], make(site));
        serve(round % 4 != 3);  // now and then a stop of "a"
        replaced.reset();
    }
    for (auto& thread : threads)
        thread.join();

    EXPECT_EQ(wrong.load(), 0);
    EXPECT_GT(completed.load(), 0);
    LibSslHelper::ServeContexts({});
    for (auto& site : sites)
        site.reset();
    EXPECT_EQ(FreedContexts::count.load() - freedBefore, made);
}
