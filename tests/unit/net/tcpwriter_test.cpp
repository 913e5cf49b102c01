/*
 * Checks the TCP writer's two ways of finishing. A returned optional that holds a value means the
 * operation is already settled and that value is its outcome; an empty optional means the outcome
 * arrives later through the callback. The transfer tests therefore branch on or assert the
 * optional first, and wait on a Recorder only when it is empty. A reader thread drains the peer
 * meanwhile, and the received bytes are compared with the expected ones.
 */
#include "SocketTestSupport.h"

#include "net/QelTcpWriterApi.h"

#include <numeric>
#include <string>

using namespace NetTest;
using namespace QelNetEngine;

namespace {

// One callback's outcome with the thread that delivered it, so a test can tell that the callback
// did not run on the caller's thread.
struct Done {
    bool ok;
    std::thread::id thread;
};

}  // namespace

TEST(QelTcpWriterApi, NothingToSendIsAnImmediateSuccess)
{
    EnsureNet();
    bool ran = false;
    // The descriptor is -1, so a success here cannot come from an actual send.
    auto r = QelTcpWriterApi::TcpWriteAsync(-1, {}, {}, 5, [&](bool) { ran = true; });
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(*r);
    EXPECT_FALSE(ran);
    auto f = QelTcpWriterApi::Tcp_SendFile(-1, {}, 0, 0, 100, 5, [&](bool) { ran = true; });
    ASSERT_TRUE(f.has_value());
    EXPECT_TRUE(*f);
    EXPECT_FALSE(ran);

    bool called = false;
    // This overload's result is read straight after the call with no wait, so the callback must
    // have run inside it.
    QelTcpWriterApi::TcpWriteAsync(-1, {}, {}, [&](bool ok) { called = ok; }, 5);
    EXPECT_TRUE(called) << "the callback form reports an empty write at once";
}

TEST(QelTcpWriterApi, SmallWritesGoOutOnTheCallersThreadLargeOnesThroughTheEngine)
{
    EnsureNet();
    struct Case {
        size_t part1;
        size_t part2;
        bool immediate;
    };
    // The sum of both parts decides: 20000 + 12767 = 32767 still finishes in the call, while 16384
    // + 16384 = 32768 does not.
    const Case cases[] = {
        {32767, 0, true},
        {20000, 12767, true},
        {32768, 0, false},
        {16384, 16384, false},
        {0, 300000, false},
        {1 << 20, 1 << 20, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.part1) + "+" + std::to_string(c.part2));
        TcpPair pair = MakeTcpPair();
        // The callback captures both pointers, which keeps the buffers alive while a write is
        // pending.
        auto a = std::make_shared<std::vector<uint8_t>>(Pattern(c.part1, 1));
        auto b = std::make_shared<std::vector<uint8_t>>(Pattern(c.part2, 2));
        Recorder<Done> done;
        std::vector<uint8_t> received;
        std::thread reader([&] { received = ReadUpTo(pair.client.Get(), c.part1 + c.part2); });
        auto r = QelTcpWriterApi::TcpWriteAsync(pair.server.Get(), *a, *b, 5, [&done, a, b](bool ok) {
            done.Add({ok, std::this_thread::get_id()});
        });
        EXPECT_EQ(r.has_value(), c.immediate);
        if (r) {
            EXPECT_TRUE(*r);
        } else {
            ASSERT_TRUE(done.WaitFor(1, 10s));
            EXPECT_TRUE(done.Snapshot()[0].ok);
            EXPECT_NE(done.Snapshot()[0].thread, std::this_thread::get_id());
        }
        reader.join();
        std::vector<uint8_t> expected = *a;
        expected.insert(expected.end(), b->begin(), b->end());
        EXPECT_TRUE(received == expected) << "received " << received.size() << " bytes";
    }
}

TEST(QelTcpWriterApi, WriteToAClosedPeerFails)
{
    EnsureNet();
    TcpPair pair = MakeTcpPair();
    pair.client.Reset();
    // Gives the peer's close time to arrive before the write starts.
    std::this_thread::sleep_for(50ms);
    auto data = std::make_shared<std::vector<uint8_t>>(Pattern(4 << 20, 3));
    Recorder<bool> done;
    auto r = QelTcpWriterApi::TcpWriteAsync(pair.server.Get(), *data, 5, [&done, data](bool ok) { done.Add(ok); });
    // Either path may report the failure, so both are accepted.
    if (!r) {
        ASSERT_TRUE(done.WaitFor(1, 10s));
        EXPECT_FALSE(done.Snapshot()[0]);
    } else {
        EXPECT_FALSE(*r);
    }
}

TEST(QelTcpWriterApi, SendFileSendsHeaderThenTheRangeExactly)
{
    EnsureNet();
    const auto content = Pattern(200000, 9);
    UniqueFd file = TempFile(content).Open();
    ASSERT_TRUE(file.Valid());

    TcpPair pair = MakeTcpPair();
    auto header = std::make_shared<std::vector<uint8_t>>(Pattern(100, 4));
    const int64_t offset = 1234;
    const int64_t count = 150000;
    std::vector<uint8_t> received;
    std::thread reader([&] { received = ReadUpTo(pair.client.Get(), header->size() + count); });
    Recorder<bool> done;
    auto r = QelTcpWriterApi::Tcp_SendFile(pair.server.Get(), *header, file.Get(), offset, count, 5,
                                           [&done, header](bool ok) { done.Add(ok); });
    ASSERT_FALSE(r.has_value());
    ASSERT_TRUE(done.WaitFor(1, 10s));
    EXPECT_TRUE(done.Snapshot()[0]);
    reader.join();
    std::vector<uint8_t> expected = *header;
    // The range covers file bytes 1234 to 151233, after the 100 header bytes.
    expected.insert(expected.end(), content.begin() + offset, content.begin() + offset + count);
    EXPECT_TRUE(received == expected);
    EXPECT_NE(fcntl(file.Get(), F_GETFD), -1) << "the file stays open for its owner";
}
