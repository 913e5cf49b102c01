/*
 * Runs the engine's asynchronous byte and file writers over TCP socket pairs and compares what the
 * peer receives with what was handed in. Each write reports to a Recorder through RecordEvent,
 * while the test thread plays the peer: it reads, stays silent or resets. The table-driven cases
 * also check that the completion comes on a worker, for the right descriptor and only once.
 */
#include "EngineTestSupport.h"

#include <cstdlib>
#include <random>

using namespace EngineTest;
using namespace std::chrono_literals;

namespace {

class TcpWriters : public ::testing::Test {
protected:
    void SetUp() override { EnsureEngine(); }
};

// The seed fixes the content, so a failure repeats with the same bytes; different seeds per buffer
// and file make swapped pieces show up in the comparison.
std::string RandomBytes(size_t size, unsigned seed)
{
    std::mt19937 random(seed);
    std::string bytes(size, '\0');
    for (char& c : bytes)
        c = static_cast<char>(random());
    return bytes;
}

// A temporary file holding `content`, removed at the end.
struct TempFile {
    explicit TempFile(const std::string& content)
    {
        char path[] = "/tmp/qel-writer-XXXXXX";
        fd = UniqueFd(mkstemp(path));
        // The name goes at once while the open descriptor keeps the data, so no file stays behind
        // even if a test aborts.
        unlink(path);
        EXPECT_EQ(write(fd.Get(), content.data(), content.size()), static_cast<ssize_t>(content.size()));
    }
    UniqueFd fd;
};

// Reads slowly until the peer's write side ends or `limit` bytes arrived.
std::string SlowRead(int fd, size_t limit, bool slow)
{
    std::string got;
    char buf[32768];
    const auto deadline = Clock::now() + 15s;
    while (got.size() < limit && Clock::now() < deadline) {
        const ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            break;
        got.append(buf, static_cast<size_t>(n));
        // True when the total has just passed a multiple of 512 KiB: one recv adds at most 32768
        // bytes, so a crossing can't jump over this window. Going from 524000 to 524388 leaves a
        // remainder of 100, and the reader pauses.
        if (slow && got.size() % (512 * 1024) < sizeof buf)
            std::this_thread::sleep_for(2ms);
    }
    return got;
}

enum class Writer { Bytes, File };

struct WriteCase {
    const char* name;
    Writer writer;
    size_t firstLen;   // bytes: first buffer; file: header
    size_t secondLen;  // bytes: second buffer; file: file range
    bool firstNull;    // bytes: pass the first buffer as null
    off_t fileOffset;  // file: where the range starts
    size_t fileSize;   // file: size of the file on disk
    bool halfClosed;   // the peer shut its sending side first
    int expected;      // completion result
    size_t expectedBytes;
};

void RunWriteCase(const WriteCase& c)
{
    SCOPED_TRACE(c.name);
    FdPair tcp = TcpPair(16384, 16384);
    if (c.halfClosed) {
        ASSERT_EQ(shutdown(tcp.b.Get(), SHUT_WR), 0);
    }
    const std::string first = RandomBytes(c.firstLen, 1);
    const std::string second = RandomBytes(c.secondLen, 2);
    const std::string fileContent = RandomBytes(c.fileSize, 3);
    TempFile file(fileContent);
    Recorder done;
    std::string expected;
    if (c.writer == Writer::Bytes) {
        expected = (c.firstNull ? "" : first) + second;
        // A null first buffer still comes with its nonzero length; the expected text leaves those
        // bytes out.
        Qel_Tcp_WriteByteAsync(tcp.a.Get(), c.firstNull ? nullptr : first.data(), first.size(), second.data(),
                               second.size(), &done, &RecordEvent, 10);
    } else {
        expected = first + fileContent.substr(static_cast<size_t>(c.fileOffset), c.secondLen);
        Qel_Tcp_WriteFileAsync(tcp.a.Get(), first.data(), first.size(), file.fd.Get(), c.fileOffset, c.secondLen,
                               &done, &RecordEvent, 10);
    }
    // Drain before waiting for the completion: a write larger than the socket buffers can finish
    // only while the peer reads.
    const std::string got = SlowRead(tcp.b.Get(), c.expectedBytes, true);
    ASSERT_TRUE(done.WaitFor(1, 10s));
    const auto result = done.Snapshot();
    EXPECT_EQ(result[0].value, c.expected);
    EXPECT_TRUE(result[0].onWorker);
    EXPECT_EQ(result[0].fd, tcp.a.Get());
    ASSERT_EQ(got.size(), c.expectedBytes);
    // EXPECT_TRUE rather than EXPECT_EQ keeps megabytes of random bytes out of a failure message.
    EXPECT_TRUE(got == expected.substr(0, c.expectedBytes)) << "bytes differ";
    // Leaves time for a wrongly repeated completion to show up in the count.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(done.Snapshot().size(), 1u);
}

constexpr size_t kMiB = 1024 * 1024;

TEST_F(TcpWriters, DeliverEveryByteToASlowReader)
{
    // The last case asks for 5000 bytes at offset 1000 of a 3000-byte file: the 10 header bytes
    // and the 2000 available ones arrive, and the write ends with 104.
    const WriteCase cases[] = {
        {"two buffers", Writer::Bytes, 4 * kMiB, 4 * kMiB, false, 0, 0, false, 0, 8 * kMiB},
        {"second buffer only", Writer::Bytes, 100, 300000, true, 0, 0, false, 0, 300000},
        {"header and mid-file range", Writer::File, 70000, 3 * kMiB + 7, false, 123457, 4 * kMiB, false, 0,
         70000 + 3 * kMiB + 7},
        {"header and whole file", Writer::File, 4 * kMiB, 4 * kMiB, false, 0, 4 * kMiB, false, 0, 8 * kMiB},
        {"file shorter than the range", Writer::File, 10, 5000, false, 1000, 3000, false, 104, 10 + 2000},
    };
    for (const WriteCase& c : cases)
        RunWriteCase(c);
}

// The peer's end-of-stream is already there when the writer starts, and must not be taken for a
// lost connection.
TEST_F(TcpWriters, HalfClosedPeerStillReceivesTheWholeResponse)
{
    const WriteCase cases[] = {
        {"bytes", Writer::Bytes, 2 * kMiB, 2 * kMiB, false, 0, 0, true, 0, 4 * kMiB},
        {"file", Writer::File, 1000, 3 * kMiB, false, 4096, 4 * kMiB, true, 0, 1000 + 3 * kMiB},
    };
    for (const WriteCase& c : cases)
        RunWriteCase(c);
}

TEST_F(TcpWriters, NothingToWriteCompletesOnAWorker)
{
    Recorder done;
    FdPair tcp = TcpPair();
    Qel_Tcp_WriteByteAsync(tcp.a.Get(), nullptr, 0, nullptr, 0, &done, &RecordEvent, 5);
    // A range of 100 bytes on descriptor 0 with no header is also expected to complete with 0.
    Qel_Tcp_WriteFileAsync(tcp.a.Get(), nullptr, 0, 0, 0, 100, &done, &RecordEvent, 5);
    ASSERT_TRUE(done.WaitFor(2, 3s));
    for (const auto& e : done.Snapshot()) {
        EXPECT_EQ(e.value, 0);
        EXPECT_TRUE(e.onWorker);
    }
}

TEST_F(TcpWriters, PeerThatNeverReadsTimesOut)
{
    // The byte writer takes 1 s as 30 s, so it gets 2 s; the file writer 1 s.
    FdPair bytesTcp = TcpPair(16384, 16384);
    FdPair fileTcp = TcpPair(16384, 16384);
    const std::string big = RandomBytes(4 * kMiB, 4);
    TempFile file(big);
    Recorder bytesDone, fileDone;
    const auto start = Clock::now();
    Qel_Tcp_WriteByteAsync(bytesTcp.a.Get(), big.data(), big.size(), nullptr, 0, &bytesDone, &RecordEvent, 2);
    Qel_Tcp_WriteFileAsync(fileTcp.a.Get(), big.data(), 1000, file.fd.Get(), 0, big.size(), &fileDone,
                           &RecordEvent, 1);
    ASSERT_TRUE(bytesDone.WaitFor(1, 8s));
    ASSERT_TRUE(fileDone.WaitFor(1, 8s));
    EXPECT_EQ(bytesDone.Snapshot()[0].value, 110);
    EXPECT_EQ(fileDone.Snapshot()[0].value, 110);
    EXPECT_GE(bytesDone.Snapshot()[0].at - start, 1900ms);
    EXPECT_GE(fileDone.Snapshot()[0].at - start, 950ms);
}

TEST_F(TcpWriters, PeerResetWhileWaitingGives104)
{
    FdPair tcp = TcpPair(16384, 16384);
    const std::string big = RandomBytes(4 * kMiB, 5);
    Recorder done;
    Qel_Tcp_WriteByteAsync(tcp.a.Get(), big.data(), big.size(), nullptr, 0, &done, &RecordEvent, 10);
    std::this_thread::sleep_for(100ms);
    // Linger on with zero seconds makes the close abort the connection instead of ending it in
    // order.
    linger reset{1, 0};
    setsockopt(tcp.b.Get(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    tcp.b.Reset();  // unread data: the peer answers with a reset
    ASSERT_TRUE(done.WaitFor(1, 5s));
    EXPECT_EQ(done.Snapshot()[0].value, 104);
}

}  // namespace
