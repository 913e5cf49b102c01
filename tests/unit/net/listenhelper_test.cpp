/*
 * Exercises the listener helper against real sockets and child processes: opening a listener for
 * either address family, failing on a taken port, and killing the holder of a port. The last case
 * forks two children, each of which binds a loopback port of the kernel's choosing and reports it
 * through a pipe. The parent must read both ports before it asks for the kills, and afterwards it
 * reaps both children.
 */
#include "NetTestSupport.h"

#include "net/ListenHelper.h"

#include <netinet/tcp.h>
#include <poll.h>
#include <sys/wait.h>

using namespace NetTest;
using namespace QelNetEngine;

namespace {

// Waits up to limit for the child to end; its status, or -1.
int WaitChild(pid_t pid, std::chrono::milliseconds limit)
{
    const auto deadline = Clock::now() + limit;
    int status = 0;
    while (Clock::now() < deadline) {
        // A match also reaps the child, so its pid must not be waited for or signalled again.
        if (waitpid(pid, &status, WNOHANG) == pid)
            return status;
        std::this_thread::sleep_for(20ms);
    }
    return -1;
}

// Reads a decimal port number the child writes on the pipe.
int ReadPort(int fd)
{
    // A child that dies without writing closes its end of the pipe, which wakes the poll too; the
    // read then gives 0 and the result is -1.
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 10000) != 1)
        return -1;
    // One byte is held back as the terminator: "40123\n" gives 40123, as atoi stops at the
    // newline.
    char buf[32] = {};
    const ssize_t n = read(fd, buf, sizeof buf - 1);
    return n > 0 ? std::atoi(buf) : -1;
}

}  // namespace

TEST(ListenHelper, CreatesBlockingListenersThatAcceptLoopbackConnections)
{
    for (bool onlyV4 : {true, false}) {
        SCOPED_TRACE(onlyV4 ? "IPv4" : "IPv6");
        const int fd = ListenHelper::CreateAndListen(0, onlyV4);
        if (!onlyV4 && fd == -EAFNOSUPPORT)
            GTEST_SKIP() << "no IPv6 here";
        // Rules out both a negative errno and the three standard descriptors.
        ASSERT_GT(fd, 2);
        UniqueFd listener(fd);
        EXPECT_FALSE(IsNonBlocking(fd));
        int defer = 0;
        socklen_t len = sizeof defer;
        getsockopt(fd, IPPROTO_TCP, TCP_DEFER_ACCEPT, &defer, &len);
        // The kernel keeps this time as a number of retransmissions and converts it back, so only
        // a lower bound can be checked.
        EXPECT_GE(defer, 3);

        UniqueFd client = ConnectTo(PortOf(fd), onlyV4 ? AF_INET : AF_INET6);
        ASSERT_EQ(send(client.Get(), "x", 1, 0), 1);  // deferred accept waits for data
        UniqueFd accepted(accept(fd, nullptr, nullptr));
        EXPECT_TRUE(accepted.Valid());
    }
}

TEST(ListenHelper, PortInUseGivesMinusErrnoAndLeavesNoDescriptor)
{
    UniqueFd holder(socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    ASSERT_EQ(bind(holder.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(holder.Get(), 4), 0);
    // Counted with the holder already open, so an equal count later means the failed call left
    // nothing behind.
    const int before = OpenDescriptorCount();
    EXPECT_EQ(ListenHelper::CreateAndListen(PortOf(holder.Get()), true), -EADDRINUSE);
    EXPECT_EQ(OpenDescriptorCount(), before);
}

TEST(ListenHelper, KillProgramOnPortStopsOnlyThisProgram)
{
    // A copy of this very program (same executable, same user) on a port.
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    const pid_t twin = fork();
    ASSERT_GE(twin, 0);
    if (twin == 0) {
        const int s = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t l = sizeof a;
        if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(s, 4) != 0 ||
            getsockname(s, reinterpret_cast<sockaddr*>(&a), &l) != 0)
            _exit(2);
        char buf[16];
        const int n = snprintf(buf, sizeof buf, "%u\n", ntohs(a.sin_port));
        if (write(pipeFds[1], buf, static_cast<size_t>(n)) != n)
            _exit(3);
        // Lives for about 30 s at most (300 times 0.1 s), so a twin that is not killed still ends
        // by itself.
        for (int i = 0; i < 300; ++i)
            usleep(100000);
        // Skips the exit handlers and stream flushes the child inherited from the test program.
        _exit(0);
    }
    close(pipeFds[1]);
    UniqueFd fromTwin(pipeFds[0]);
    const int twinPort = ReadPort(fromTwin.Get());
    ASSERT_GT(twinPort, 0);

    // Another program on another port.
    int pipe2[2];
    ASSERT_EQ(pipe(pipe2), 0);
    const pid_t other = fork();
    ASSERT_GE(other, 0);
    if (other == 0) {
        dup2(pipe2[1], 1);
        execlp("python3", "python3", "-c",
               "import socket,time\n"
               "s=socket.socket(); s.bind(('127.0.0.1',0)); s.listen(4)\n"
               "print(s.getsockname()[1], flush=True)\n"
               "time.sleep(30)\n",
               static_cast<char*>(nullptr));
        _exit(127);
    }
    close(pipe2[1]);
    UniqueFd fromOther(pipe2[0]);
    const int otherPort = ReadPort(fromOther.Get());

    Recorder<std::string> log;
    NetCore::SetLogOutputFunction([&](const std::string& line) { log.Add(line); });
    ListenHelper::KillProgramOnPort(twinPort);
    // Without python3 the child exits with 127 and the port is -1, so this half is left out.
    if (otherPort > 0)
        ListenHelper::KillProgramOnPort(otherPort);
    // The function refers to the local log, so it must be removed before the test returns.
    NetCore::SetLogOutputFunction(nullptr);

    const int twinStatus = WaitChild(twin, 5s);
    EXPECT_TRUE(twinStatus != -1 && WIFSIGNALED(twinStatus) && WTERMSIG(twinStatus) == SIGKILL);
    if (twinStatus == -1) {
        kill(twin, SIGKILL);
        waitpid(twin, nullptr, 0);
    }

    if (otherPort > 0) {
        // Zero means the child is still running.
        EXPECT_EQ(waitpid(other, nullptr, WNOHANG), 0) << "another program must be left alone";
        auto lines = log.Snapshot();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_NE(lines[0].find(std::to_string(other)), std::string::npos);
    }
    kill(other, SIGKILL);
    waitpid(other, nullptr, 0);
}
