#include "common/DaemonWatch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using QelCommon::DaemonWatch;

namespace {

void Handler(int sig) { DaemonWatch::OnSignal(sig); }


// Runs the watch on its own thread; Ended() tells whether it returned.
class WatchThread {
public:
    explicit WatchThread(std::function<bool()> keepRunning = {}, int checkMs = 60000)
        : _thread([this, keepRunning, checkMs] {
              DaemonWatch::Run(&Handler, keepRunning, checkMs);
              _ended = true;
          })
    {
    }
    ~WatchThread()
    {
        DaemonWatch::RequestExit();
        _thread.join();
        DaemonWatch::Reset();
    }
    bool WaitEnded(int ms = 5000)
    {
        for (int i = 0; i < ms / 5 && !_ended; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return _ended;
    }

private:
    std::atomic<bool> _ended{false};
    std::thread _thread;
};

bool HandlerInstalled(int sig)
{
    struct sigaction current {};
    ::sigaction(sig, nullptr, &current);
    return current.sa_handler == &Handler;
}

}  // namespace

TEST(DaemonWatch, StopSignalEndsTheWatchAndLaterOnesAreIgnored)
{
    DaemonWatch::Reset();
    DaemonWatch::RecordParent();
    for (int sig : {SIGUSR1, SIGTERM, SIGINT}) {
        WatchThread watch;
        for (int i = 0; i < 1000 && !HandlerInstalled(sig); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_TRUE(HandlerInstalled(sig)) << sig;
        ::kill(::getpid(), sig);
        EXPECT_TRUE(watch.WaitEnded()) << sig;
        EXPECT_TRUE(DaemonWatch::ExitRequested());
        struct sigaction current {};
        ::sigaction(sig, nullptr, &current);
        EXPECT_EQ(current.sa_handler, SIG_IGN) << sig;
        // A second stop signal during the stop: a default action would end
        // this test program here.
        ::kill(::getpid(), SIGTERM);
        ::kill(::getpid(), SIGINT);
    }
    for (int sig : {SIGUSR1, SIGTERM, SIGINT})
        ::signal(sig, SIG_DFL);
}

TEST(DaemonWatch, StopSignalBeforeTheWatchStartsIsKeptAsARequest)
{
    DaemonWatch::Reset();
    DaemonWatch::RecordParent();
    DaemonWatch::RouteSignals(&Handler);
    ASSERT_TRUE(HandlerInstalled(SIGTERM));
    ::kill(::getpid(), SIGTERM);  // a default action would end this test program
    for (int i = 0; i < 1000 && !DaemonWatch::ExitRequested(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(DaemonWatch::ExitRequested());
    WatchThread watch;
    EXPECT_TRUE(watch.WaitEnded());
}

TEST(DaemonWatch, RequestsAndRunningCheck)
{
    DaemonWatch::Reset();
    DaemonWatch::RecordParent();
    {
        WatchThread watch;
        EXPECT_FALSE(watch.WaitEnded(50));
        DaemonWatch::OnSignal(0);  // no signal: nothing happens
        EXPECT_FALSE(watch.WaitEnded(50));
        DaemonWatch::RequestExit();
        EXPECT_TRUE(watch.WaitEnded());
    }
    {
        std::atomic<bool> keep{true};
        WatchThread watch([&] { return keep.load(); });
        EXPECT_FALSE(watch.WaitEnded(50));
        keep = false;
        DaemonWatch::Wake();  // looks at the running check again
        EXPECT_TRUE(watch.WaitEnded());
        EXPECT_FALSE(DaemonWatch::ExitRequested());
    }
}

TEST(DaemonWatch, ParentsEndIsSeenAfterAWaitTimesOut)
{
    DaemonWatch::Reset();
    // A parent that is gone: a child of ours that has been reaped.
    const int gone = ::fork();
    if (gone == 0)
        ::_exit(0);
    int status = 0;
    ::waitpid(gone, &status, 0);
    DaemonWatch::RecordParent(gone);
    EXPECT_TRUE(DaemonWatch::ParentGone());
    WatchThread watch({}, 20);
    EXPECT_TRUE(watch.WaitEnded());
    EXPECT_TRUE(DaemonWatch::ExitRequested());

    // A live process that is not our parent counts as gone too.
    DaemonWatch::RecordParent(::getpid());
    EXPECT_TRUE(DaemonWatch::ParentGone());
    DaemonWatch::RecordParent();
    EXPECT_FALSE(DaemonWatch::ParentGone());
}
