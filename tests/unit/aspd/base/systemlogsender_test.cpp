// System-log lines to a daemon whose queue is full: a line waits a little
// for room, one that gets none is counted, and the count reaches the
// daemon with the next line it takes or from the timed check.
#include "aspd/base/SystemLogSender.h"
#include "common/QelMessageSender.h"
#include "common/UniqueFd.h"
#include "common/UnixSocketApis.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

using QelAspd::SystemLogSender;
using QelCommon::QelMessageSender;
using QelCommon::UniqueFd;
using QelCommon::UnixSocketApis;
using Clock = std::chrono::steady_clock;

namespace {

// A stand-in for the log daemon on an abstract name of this test's own.
struct Daemon {
    std::string name = "@qel-test-syslog-" + std::to_string(::getpid());
    UniqueFd fd{UnixSocketApis::CreateAndBindLocalDgramSocket(name)};

    // The text of the next system-log datagram; none within waitMs.
    std::optional<std::string> Next(int waitMs = 0)
    {
        pollfd p{fd.Get(), POLLIN, 0};
        if (::poll(&p, 1, waitMs) != 1)
            return std::nullopt;
        std::vector<char> buf(70000);
        const ssize_t r = ::recv(fd.Get(), buf.data(), buf.size(), 0);
        if (r < 4)
            return std::nullopt;
        return std::string(buf.data() + 4, static_cast<std::size_t>(r) - 4);
    }

    // Takes every datagram waiting; how many there were.
    int Drain()
    {
        int n = 0;
        while (Next())
            ++n;
        return n;
    }
};

// Fills the daemon's queue; the number of lines it took.
int Fill(QelMessageSender& sender)
{
    int queued = 0;
    while (queued < 100000 && sender.WriteSystemLog("filler") == QelMessageSender::SendResult::Sent)
        ++queued;
    return queued;
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

TEST(SystemLogSender, AFullQueueCostsALineTwentyMillisecondsThenItIsCounted)
{
    Daemon daemon;
    ASSERT_TRUE(daemon.fd);
    QelMessageSender sender(daemon.name);
    SystemLogSender log(sender, "QelAspd process 7");
    ASSERT_GT(Fill(sender), 0);
    EXPECT_EQ(sender.WriteSystemLog("busy"), QelMessageSender::SendResult::Busy) << "busy, not refused";

    for (int i = 0; i < 3; ++i) {
        const auto start = Clock::now();
        EXPECT_EQ(log.Write("lost " + std::to_string(i)), QelMessageSender::SendResult::Busy);
        const double took = Seconds(Clock::now() - start);
        EXPECT_GE(took, 0.019) << "tried again for the whole budget";
        EXPECT_LT(took, 2.0) << "and not much longer, even on a loaded machine";
    }
    EXPECT_EQ(log.Unsent(), 3u);
    EXPECT_FALSE(log.SendUnsentCount()) << "still full: the count stays";
    EXPECT_EQ(log.Unsent(), 3u);

    // Room again: the next line goes, and the count right behind it.
    daemon.Drain();
    EXPECT_EQ(log.Write("through"), QelMessageSender::SendResult::Sent);
    EXPECT_EQ(daemon.Next(), "through");
    EXPECT_EQ(daemon.Next(), log.CountLine(3));
    EXPECT_EQ(log.CountLine(3),
              "* Error: QelAspd process 7: 3 system-log line(s) were lost: the log daemon did not take them in time.");
    EXPECT_EQ(log.Unsent(), 0u);
    EXPECT_FALSE(daemon.Next());

    // A count left when no line follows goes with the timed check.
    Fill(sender);
    log.Write("lost again");
    daemon.Drain();
    EXPECT_TRUE(log.SendUnsentCount());
    EXPECT_EQ(daemon.Next(), log.CountLine(1));
    EXPECT_TRUE(log.SendUnsentCount()) << "nothing left to send";
    EXPECT_FALSE(daemon.Next());
}

TEST(SystemLogSender, ADaemonThatTakesWithinTheBudgetLosesNothing)
{
    // The daemon frees room 3 ms into the line's wait. A loaded machine may
    // keep the reader off a processor past the whole budget: then the line
    // must be counted instead, and the case is tried again, a few times.
    bool waitedAndWent = false;
    for (int attempt = 0; attempt < 5 && !waitedAndWent; ++attempt) {
        Daemon daemon;
        ASSERT_TRUE(daemon.fd);
        QelMessageSender sender(daemon.name);
        SystemLogSender log(sender, "QelAspd process 7");
        const int queued = Fill(sender);
        ASSERT_GT(queued, 0);
        std::thread reader([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(3));
            daemon.Next(1000);
        });
        const auto result = log.Write("waited");
        reader.join();
        if (result == QelMessageSender::SendResult::Sent) {
            waitedAndWent = true;
            EXPECT_EQ(log.Unsent(), 0u);
            EXPECT_EQ(daemon.Drain(), queued) << "the fillers left and the line that waited";
        } else {
            EXPECT_EQ(result, QelMessageSender::SendResult::Busy);
            EXPECT_EQ(log.Unsent(), 1u) << "a line that did not go is counted";
            EXPECT_EQ(daemon.Drain(), queued - 1);
        }
    }
    EXPECT_TRUE(waitedAndWent) << "the line never went in the room the daemon made";
}

TEST(SystemLogSender, AnAbsentDaemonIsNotCounted)
{
    QelMessageSender sender("@qel-test-syslog-nobody-" + std::to_string(::getpid()));
    SystemLogSender log(sender, "QelAspd process 7");
    EXPECT_EQ(log.Write("nobody"), QelMessageSender::SendResult::NoDaemon);
    EXPECT_EQ(log.Unsent(), 0u) << "the caller writes it elsewhere";
}
