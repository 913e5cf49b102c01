// Hosted-application contexts: ids, data items, statics, code run inside,
// the dynamic directory, the unload notification on its own thread and the
// context's end with its last owner.
#include "aspd/hosting/AppDomain.h"
#include "aspd/hosting/HostingEnvironment.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <sys/stat.h>
#include <thread>

namespace {

using namespace std::chrono_literals;
using QelAspd::Hosting::AppDomain;
using QelAspd::Hosting::AppDomainSetup;
namespace fs = std::filesystem;

// The setup is left at its defaults, so no dynamic base is given. The name may repeat: two
// contexts both called "site" still get different ids.
std::shared_ptr<AppDomain> Plain(const std::string& name = "site") { return AppDomain::CreateDomain(name, {}); }

// Built from the context it belongs to, the form Statics uses below. Id records which context that
// was, and Value starts at 0, so a value set earlier shows that the same object came back.
struct Counter {
    explicit Counter(AppDomain& domain) : Id(domain.Id()) {}
    int Id;
    int Value = 0;
};

// The virtual destructor makes these types polymorphic, which a checked downcast needs. Other does
// not derive from Wanted, so it serves as the wrong type in the CreateInstance check.
struct Base {
    virtual ~Base() = default;
};
struct Wanted : Base {};
struct Other : Base {};

TEST(AppDomain, IdsCountFromOneAndAreNeverReused)
{
    EXPECT_EQ(AppDomain::CurrentDomainId(), 0) << "the worker itself";
    EXPECT_EQ(AppDomain::CurrentDomain(), nullptr);
    auto a = Plain();
    auto b = Plain();
    // Not compared with exactly 1, since other tests in the same process may have made contexts
    // before this one.
    EXPECT_GE(a->Id(), 1);
    EXPECT_GT(b->Id(), a->Id());
    // Kept because both contexts are gone before the next one is made; its id must still be
    // greater than this.
    const int last = b->Id();
    a.reset();
    b.reset();
    EXPECT_GT(Plain()->Id(), last);

    auto outer = Plain("outer");
    auto inner = Plain("inner");
    // Leaving the inner callback has to bring back the outer context, not the worker's 0, so the
    // id is checked before and after the nested call.
    outer->DoCallBack([&] {
        EXPECT_EQ(AppDomain::CurrentDomainId(), outer->Id());
        inner->DoCallBack([&] { EXPECT_EQ(AppDomain::CurrentDomain(), inner); });
        EXPECT_EQ(AppDomain::CurrentDomainId(), outer->Id());
    });
    EXPECT_THROW(outer->DoCallBack([] { throw std::runtime_error("x"); }), std::runtime_error);
    EXPECT_EQ(AppDomain::CurrentDomainId(), 0) << "left also when the callback raised";
}

TEST(AppDomain, DataItemsSetupStaticsAndObjects)
{
    AppDomainSetup setup;
    setup.ApplicationName = "app";
    setup.PrivateBinPath = "/x/bin";
    auto domain = AppDomain::CreateDomain("app", setup);
    domain->SetData(".text", std::string("v"));
    domain->SetData(".number", 7);
    EXPECT_EQ(domain->GetDataText(".text").value_or(""), "v");
    EXPECT_FALSE(domain->GetDataText(".number").has_value()) << "not a string";
    EXPECT_EQ(std::any_cast<int>(domain->GetData(".number")), 7);
    EXPECT_FALSE(domain->GetData(".none").has_value());

    domain->SetShadowCopyFiles();
    domain->SetShadowCopyPath("/x/bin");
    EXPECT_EQ(domain->SetupInformation().ShadowCopyFiles, "true");
    EXPECT_EQ(domain->SetupInformation().ShadowCopyDirectories, "/x/bin");
    EXPECT_EQ(domain->SetupInformation().ApplicationName, "app");

    // Statics: one object per type and context.
    auto other = Plain();
    domain->Statics<Counter>()->Value = 5;
    EXPECT_EQ(domain->Statics<Counter>()->Value, 5);
    EXPECT_EQ(domain->Statics<Counter>()->Id, domain->Id());
    EXPECT_EQ(other->Statics<Counter>()->Value, 0);
    EXPECT_EQ(QelAspd::Hosting::HostingEnvironment::Current(), nullptr) << "none outside a context";
    // The application id is read from this data item and not from the setup, whose name is "app".
    domain->SetData(".appId", std::string("my_site"));
    domain->DoCallBack([&] {
        EXPECT_EQ(QelAspd::Hosting::HostingEnvironment::Current()->ApplicationID(), "my_site");
    });

    // Objects are made inside the context and given by their interface.
    int madeIn = 0;
    // madeIn starts at 0, the worker's own id, so a factory run outside the context would be
    // noticed.
    auto made = domain->CreateInstance<Base>([&] {
        madeIn = AppDomain::CurrentDomainId();
        return std::make_shared<Wanted>();
    });
    EXPECT_NE(made, nullptr);
    EXPECT_EQ(madeIn, domain->Id());
    EXPECT_THROW(domain->CreateInstance<Wanted>([] { return std::make_shared<Other>(); }), std::bad_cast);
}

TEST(AppDomain, DynamicDirectoryIsMadeAndGoesWithTheContext)
{
    TestSupport::TempDir tmp;
    tmp.Write("outside/keep", "x");
    AppDomainSetup setup;
    setup.ApplicationName = "my_site";
    setup.DynamicBase = tmp.Dir() + "base";
    // The base has to exist already: the context makes only its own directory below it, as the
    // missing/deeper case further down shows.
    fs::create_directory(setup.DynamicBase);
    auto domain = AppDomain::CreateDomain("my_site", setup);
    const std::string dynamic = domain->DynamicDirectory();
    EXPECT_EQ(dynamic, tmp.Dir() + "base/my_site");
    struct stat st {};
    ASSERT_EQ(::stat(dynamic.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // What the application leaves there goes too; a link is not followed.
    tmp.Write("base/my_site/gen/file", "x");
    // The link points at the directory holding "keep". A removal that followed it would delete
    // that file, which is checked after the reset.
    fs::create_directory_symlink(tmp.Dir() + "outside", dynamic + "/link");
    domain.reset();
    EXPECT_FALSE(fs::exists(tmp.Dir() + "base")) << "the emptied base goes with its context";
    EXPECT_TRUE(fs::exists(tmp.Dir() + "outside/keep"));

    // One that cannot be made is named in the error.
    tmp.Write("file", "x");
    // Two ways for the directory to be impossible: the parent of the base is absent, or the base
    // is a regular file.
    struct Case {
        std::string base;
    } cases[] = {{tmp.Dir() + "missing/deeper"}, {tmp.Dir() + "file"}};
    for (const auto& c : cases) {
        // Only the base changes; the application name stays my_site, so the path looked for in the
        // error ends in /my_site.
        setup.DynamicBase = c.base;
        try {
            AppDomain::CreateDomain("my_site", setup);
            ADD_FAILURE() << c.base;
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(c.base + "/my_site"), std::string::npos) << e.what();
        }
    }
}

TEST(AppDomain, UnloadNotificationRunsOnceOnItsOwnThread)
{
    auto domain = Plain();
    // A weak pointer sees the context's end without being an owner that would delay it.
    std::weak_ptr<AppDomain> watch = domain;
    std::mutex callerLock;
    // A promise can be set only once, so a second run of the handler would raise here besides
    // raising the count.
    std::promise<std::thread::id> ranOn;
    int calls = 0;
    int inside = -1;
    bool removedRan = false;
    const int removed = domain->AddDomainUnload([&] { removedRan = true; });
    domain->AddDomainUnload([&] {
        // The caller of Unload holds this lock: running inline would
        // deadlock; here it waits until the caller lets go.
        std::lock_guard lock(callerLock);
        ++calls;
        inside = AppDomain::CurrentDomainId();
        ranOn.set_value(std::this_thread::get_id());
    });
    domain->RemoveDomainUnload(removed);
    auto ran = ranOn.get_future();
    {
        // The lock is held over both calls, so the handler cannot have finished when
        // IsUnloadStarted is asked: true means the unload has begun, not that it is done.
        std::lock_guard lock(callerLock);
        domain->Unload();
        domain->Unload();
        EXPECT_TRUE(domain->IsUnloadStarted());
    }
    // The handler writes calls and inside before it sets the promise, so once the future is ready
    // this thread can read them without a lock.
    ASSERT_EQ(ran.wait_for(5s), std::future_status::ready);
    EXPECT_NE(ran.get(), std::this_thread::get_id());
    // Read now, because domain is null after the reset.
    const int id = domain->Id();
    // The notification holds the context; it ends with its last owner.
    domain.reset();
    // Polled, since the notification's thread may hold the context for a moment after the promise
    // is set. The deadline turns a leak into a failure instead of a hang.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!watch.expired() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(2ms);
    EXPECT_TRUE(watch.expired());
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(inside, id) << "handlers run in the context";
    EXPECT_FALSE(removedRan);
}

}  // namespace
