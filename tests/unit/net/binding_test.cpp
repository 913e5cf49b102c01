/*
 * Tests how the engine's function table gets bound and how one-time initialization remembers its
 * outcome. Static binding fills one process-wide table that QelEpollApi calls go through, while
 * the dynamic loader returns a separate table without installing it. InitOnce runs a callable once
 * and replays the stored success or failure on later calls.
 */
#include "NetTestSupport.h"

#include "common/Libc.h"
#include "net/EngineBindDynamic.h"
#include "net/InitOnce.h"
#include "net/QelEpollApi.h"

#include <filesystem>
#include <string>

using namespace NetTest;
using namespace QelNetEngine;

TEST(EngineBinding, StaticTableIsInstalledOnceAndCallsRecordErrno)
{
    EnsureNet();
    ASSERT_TRUE(EngineBinding::IsBound());
    EXPECT_TRUE(BindStatic());  // already bound: still reports bound

    // A copy of the installed table is complete, so the refusal can only come from a table already
    // being there.
    EngineFunctions other = *EngineBinding::Table();
    EXPECT_FALSE(EngineBinding::Install(other)) << "a second table must not replace the first";

    // Cleared first, so that EBADF must come from the failed call and not from an earlier one.
    QelCommon::Libc::SetLastErrno(0);
    EXPECT_EQ(QelEpollApi::QelEpoll_Listen(-1, CanRead, nullptr, nullptr, 5), -1);
    EXPECT_EQ(QelCommon::Libc::LastErrno(), EBADF);
    EXPECT_GT(QelEpollApi::QelNowMsec(), 0);
    EXPECT_TRUE(QelEpollApi::QelEpoll_IsRunning());
}

TEST(EngineBinding, IncompleteTableIsRefused)
{
    EngineFunctions partial;
    EXPECT_FALSE(partial.Complete());
    EXPECT_FALSE(EngineBinding::Install(partial));
}

TEST(EngineBinding, DynamicLoaderResolvesEverySymbol)
{
    const std::string path = std::string(QEL_BIN_DIR) + "/" + kEngineLibraryName;
    if (!std::filesystem::exists(path))
        GTEST_SKIP() << path << " is not built in this tree";
    std::string error;
    auto table = LoadEngineLibrary(path, error);
    ASSERT_TRUE(table) << error;
    EXPECT_TRUE(table->Complete());
    // The loaded library is a second engine; only its clock is touched.
    EXPECT_GT(table->QelNowMsec(), 0);

    EXPECT_FALSE(LoadEngineLibrary(std::string(QEL_BIN_DIR) + "/no-such-engine.so", error));
    EXPECT_FALSE(error.empty());
}

TEST(EngineBinding, ProgramDirectoryEndsWithSlash)
{
    const std::string dir = ProgramDirectory();
    ASSERT_FALSE(dir.empty());
    EXPECT_EQ(dir.back(), '/');
    EXPECT_TRUE(std::filesystem::is_directory(dir));
}

TEST(InitOnce, FirstFailureIsKeptAndRethrownWithoutRunningAgain)
{
    InitOnce init;
    int runs = 0;
    auto failing = [&] {
        ++runs;
        throw std::runtime_error("QelNetEngine.NetCore: QelEpoll initialization failed, errno=38");
    };
    // Only the first pass runs the callable; the other two must throw the stored failure again,
    // with the same text and the original exception still inside.
    for (int i = 0; i < 3; ++i) {
        try {
            init.Run(failing);
            FAIL() << "expected a failure";
        } catch (const InitializationError& e) {
            EXPECT_STREQ(e.what(), "QelNetEngine.NetCore: QelEpoll initialization failed, errno=38");
            EXPECT_TRUE(e.Inner());
        }
    }
    EXPECT_EQ(runs, 1);
    EXPECT_FALSE(init.Succeeded());

    InitOnce good;
    good.Run([&] { ++runs; });
    good.Run([&] { ++runs; });
    // The counter is shared with the failing part: one run from there plus one from the first good
    // call, the second being skipped.
    EXPECT_EQ(runs, 2);
    EXPECT_TRUE(good.Succeeded());
}
