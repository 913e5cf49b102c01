/*
 * Runs the session state service end to end over a real Unix socket in a temporary directory and
 * checks the answers, the closing of connections and the socket file. A service has to be started
 * before a client connects, since Start creates the socket. ServiceFixture gives the service a
 * clock that moves only when a test moves it, so item time-outs need no waiting, while the idle
 * time of connections passes in real time. Well-formed frames come from helpers such as
 * RequestBytes, and broken ones are written out byte by byte.
 */
#include "StateTestSupport.h"
#include "unit/httpd/TempDir.h"

#include "common/UnhandledException.h"
#include "stated/SessionStateService.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <sys/stat.h>
#include <thread>

using namespace StateTest;
using QelState::Op;
using QelState::ServiceSettings;
using QelState::SessionStateService;
using QelState::Status;

namespace {

// lstat looks at the path itself, not at the target of a symbolic link. A path that cannot be
// examined gives -1, which equals no real mode; the mask keeps the permission, set-id and sticky
// bits and drops the file type.
int Mode(const std::string& path)
{
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

// False for a missing path as well as for one of another type, so the tests also use it to see
// that the socket file is gone.
bool IsSocket(const std::string& path)
{
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

// A service on a socket in its own directory, on a clock the test moves.
struct ServiceFixture {
    TempDir dir;
    std::string path = dir.Dir() + "state.sock";
    // In milliseconds: adding 29000 moves the service's clock on by 29 s.
    std::atomic<int64_t> now{5000000};
    std::atomic<bool> clockFails{false};
    // The service has to stay the last member. Its clock reads now and clockFails through this,
    // and members are destroyed in reverse order, so the service is gone before the values it
    // reads.
    SessionStateService service{ServiceSettings{path, std::chrono::seconds(30)}, [this] {
                                    if (clockFails)
                                        throw std::runtime_error("clock broke");
                                    return now.load();
                                }};
};

}  // namespace

TEST(SessionStateService, SetGetRemoveOverTheSocket)
{
    ServiceFixture f;
    f.service.Start();
    EXPECT_TRUE(f.service.Running());
    // Only the owner may read or write the socket, and connecting needs write permission.
    EXPECT_EQ(Mode(f.path), 0600);

    auto a = Connect(f.path);
    auto b = Connect(f.path);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(Call(a.Get(), Op::Get, "s1")->status, Status::NotFound);
    EXPECT_EQ(Call(a.Get(), Op::Set, "s1", std::string("\0bytes\xff", 7))->status, Status::Done);
    auto got = Call(b.Get(), Op::Get, "s1");  // items are shared between connections
    ASSERT_TRUE(got);
    EXPECT_EQ(got->status, Status::Done);
    EXPECT_EQ(got->value, std::string("\0bytes\xff", 7));
    EXPECT_EQ(Call(b.Get(), Op::Remove, "s1")->status, Status::Done);
    EXPECT_EQ(Call(a.Get(), Op::Remove, "s1")->status, Status::NotFound);

    // Pipelined requests, among them the largest value, are answered in order.
    const std::string big(QelState::kMaxFrame - 4 - 3 - 3, 'b');
    // The value above fills a frame exactly: 4 bytes of length, 3 of op and key length and 3 of
    // the key "big" take up the rest of kMaxFrame.
    std::vector<uint8_t> batch;
    for (int i = 0; i < 40; ++i) {
        auto set = RequestBytes(Op::Set, "big", big);
        auto get = RequestBytes(Op::Get, "big");
        batch.insert(batch.end(), set.begin(), set.end());
        batch.insert(batch.end(), get.begin(), get.end());
    }
    // Sending needs its own thread. The batch holds 40 large values and asks for 40 back, so a
    // thread that sent everything before reading could block on full socket buffers with the
    // answers still unread.
    std::thread sender([&] { SendAll(a.Get(), batch); });
    for (int i = 0; i < 40; ++i) {
        auto set = ReadAnswer(a.Get());
        auto get = ReadAnswer(a.Get());
        ASSERT_TRUE(set && get) << i;
        EXPECT_EQ(set->status, Status::Done);
        ASSERT_EQ(get->value.size(), big.size());
    }
    sender.join();

    f.service.Stop();
    EXPECT_FALSE(f.service.Running());
    EXPECT_FALSE(IsSocket(f.path));  // the socket file goes with the service
    EXPECT_TRUE(ClosedByPeer(a.Get()));
}

TEST(SessionStateService, ItemsLiveUntilTheirTimeOut)
{
    ServiceFixture f;
    f.service.Start();
    auto c = Connect(f.path);
    ASSERT_TRUE(c);
    Call(c.Get(), Op::Set, "kept", "1");
    Call(c.Get(), Op::Set, "idle", "2");
    // Both items were set at 0 s. The get at 29 s renews "kept", so at 30 s only "idle" is gone:
    // an item ends when its full 30 s are reached, not after them.
    f.now += 29000;
    EXPECT_EQ(Call(c.Get(), Op::Get, "kept")->status, Status::Done);
    f.now += 1000;
    EXPECT_EQ(Call(c.Get(), Op::Get, "idle")->status, Status::NotFound);
    f.now += 28000;  // 29 s after the last get
    EXPECT_EQ(Call(c.Get(), Op::Get, "kept")->value, "1");
    // The get at 58 s renewed "kept" once more, so it ends at 88 s.
    f.now += 30000;
    EXPECT_EQ(Call(c.Get(), Op::Get, "kept")->status, Status::NotFound);
}

TEST(SessionStateService, BrokenFrameClosesOnlyItsConnection)
{
    ServiceFixture f;
    f.service.Start();
    auto good = Connect(f.path);
    auto bad = Connect(f.path);
    auto big = Connect(f.path);
    ASSERT_TRUE(good && bad && big);
    EXPECT_EQ(Call(good.Get(), Op::Set, "k", "v")->status, Status::Done);

    // A length of 4, the op 7, a two-byte key length of 1 and the key: nothing but the op is
    // wrong.
    SendAll(bad.Get(), {0, 0, 0, 4, 7, 0, 1, 'k'});  // unknown op
    EXPECT_TRUE(ClosedByPeer(bad.Get()));
    // The length reads 0x00010000, or 65536. No body follows, so the service has to close on the
    // length alone.
    SendAll(big.Get(), {0, 1, 0, 0});  // longer than a frame may be
    EXPECT_TRUE(ClosedByPeer(big.Get()));

    EXPECT_EQ(Call(good.Get(), Op::Get, "k")->value, "v");
    // The service still accepts new connections, and the item is still there.
    auto again = Connect(f.path);
    ASSERT_TRUE(again);
    EXPECT_EQ(Call(again.Get(), Op::Get, "k")->value, "v");
}

TEST(SessionStateService, BrokenFrameEndsAfterTheAnswersBeforeIt)
{
    ServiceFixture f;
    f.service.Start();
    const std::vector<uint8_t> unknownOp{0, 0, 0, 4, 7, 0, 1, 'a'};
    // Answers of a few bytes, and answers far beyond the socket's buffer
    // that the service must send in several goes before it closes.
    const std::string big(QelState::kMaxFrame - 4 - 3 - 3, 'b');
    struct Case {
        std::string value;
        int gets;
    };
    for (const Case& c : {Case{"1", 1}, Case{big, 12}}) {
        auto conn = Connect(f.path);
        ASSERT_TRUE(conn);
        // One write carries the set, the gets, the broken frame and one more get. The set and the
        // gets before the broken frame must be answered, the last get must not.
        std::vector<uint8_t> write = RequestBytes(Op::Set, "a", c.value);
        for (int i = 0; i < c.gets; ++i) {
            const auto get = RequestBytes(Op::Get, "a");
            write.insert(write.end(), get.begin(), get.end());
        }
        write.insert(write.end(), unknownOp.begin(), unknownOp.end());
        const auto after = RequestBytes(Op::Get, "a");
        write.insert(write.end(), after.begin(), after.end());
        ASSERT_TRUE(SendAll(conn.Get(), write));

        const auto set = ReadAnswer(conn.Get());
        ASSERT_TRUE(set);
        EXPECT_EQ(set->status, Status::Done);
        for (int i = 0; i < c.gets; ++i) {
            const auto get = ReadAnswer(conn.Get());
            ASSERT_TRUE(get) << c.gets << " " << i;
            EXPECT_EQ(get->status, Status::Done);
            EXPECT_EQ(get->value.size(), c.value.size());
        }
        // Nothing after the broken frame is answered.
        EXPECT_TRUE(ClosedByPeer(conn.Get())) << c.gets;
    }
    auto again = Connect(f.path);
    ASSERT_TRUE(again);
    // The item belongs to the service, not to the connection that set it, so the value of the
    // second case outlives that connection.
    EXPECT_EQ(Call(again.Get(), Op::Get, "a")->value, big);
}

TEST(SessionStateService, FullStoreAnswersFullAndKeepsItsItems)
{
    TempDir dir;
    ServiceSettings settings{dir.Dir() + "state.sock"};
    const std::string value(1000, 'v');
    // Room for exactly three items with a two-byte key and a 1000-byte value. A fourth is refused,
    // and so is replacing "k1" with a value one byte longer; removing "k2" frees just enough for
    // "k4".
    settings.storeLimit = 3 * QelState::ItemStore::Cost(2, value.size());
    SessionStateService service(settings);
    service.Start();
    auto c = Connect(settings.socketPath);
    ASSERT_TRUE(c);
    for (const char* key : {"k1", "k2", "k3"})
        EXPECT_EQ(Call(c.Get(), Op::Set, key, value)->status, Status::Done) << key;
    EXPECT_EQ(Call(c.Get(), Op::Set, "k4", value)->status, Status::Full);
    EXPECT_EQ(Call(c.Get(), Op::Set, "k1", value + "x")->status, Status::Full);
    EXPECT_EQ(Call(c.Get(), Op::Get, "k4")->status, Status::NotFound);
    EXPECT_EQ(Call(c.Get(), Op::Get, "k1")->value, value);  // the earlier value stays
    EXPECT_EQ(Call(c.Get(), Op::Remove, "k2")->status, Status::Done);
    EXPECT_EQ(Call(c.Get(), Op::Set, "k4", value)->status, Status::Done);
}

TEST(SessionStateService, IdleConnectionIsClosed)
{
    TempDir dir;
    ServiceSettings settings{dir.Dir() + "state.sock"};
    settings.idleTimeout = std::chrono::seconds(1);
    SessionStateService service(settings);
    service.Start();
    auto idle = Connect(settings.socketPath);
    auto busy = Connect(settings.socketPath);
    auto partial = Connect(settings.socketPath);
    ASSERT_TRUE(idle && busy && partial);
    // The length promises 9 bytes, but only the op arrives. Bytes of an unfinished frame must not
    // hold the connection open.
    SendAll(partial.Get(), {0, 0, 0, 9, 2});  // a frame that never ends
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 8; ++i) {  // a whole frame every 250 ms keeps it open
        EXPECT_EQ(Call(busy.Get(), Op::Get, "k")->status, Status::NotFound) << i;
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    // The loop took at least 2 s, twice the idle time-out, so both silent connections are due to
    // be closed by now.
    EXPECT_TRUE(ClosedByPeer(idle.Get()));
    EXPECT_TRUE(ClosedByPeer(partial.Get()));
    // The bound shows that the closing came from the short time-out set above and not from some
    // longer wait.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
    EXPECT_EQ(Call(busy.Get(), Op::Get, "k")->status, Status::NotFound);
}

TEST(SessionStateService, SocketPathRules)
{
    TempDir dir;
    // A stale socket file (nothing listens) is replaced.
    const std::string stale = dir.Dir() + "stale.sock";
    {
        SessionStateService first(ServiceSettings{stale});
        first.Start();
        // Leave the file behind as a crashed service would.
        ASSERT_EQ(::link(stale.c_str(), (dir.Dir() + "keep").c_str()), 0);
        // Stop removes the service's own name, but the hard link keeps the socket file alive as
        // "keep". Renaming it back leaves a real socket at the old path with nobody listening on
        // it.
        first.Stop();
        ASSERT_EQ(::rename((dir.Dir() + "keep").c_str(), stale.c_str()), 0);
    }
    ASSERT_TRUE(IsSocket(stale));
    SessionStateService replacing(ServiceSettings{stale});
    EXPECT_NO_THROW(replacing.Start());
    auto c = Connect(stale);
    ASSERT_TRUE(c);
    EXPECT_EQ(Call(c.Get(), Op::Get, "x")->status, Status::NotFound);

    // A socket something still listens on is refused, and left alone.
    SessionStateService busy(ServiceSettings{stale});
    EXPECT_THROW(busy.Start(), std::runtime_error);
    // The first client is still served, so the refused start did not disturb the running service.
    EXPECT_EQ(Call(c.Get(), Op::Get, "x")->status, Status::NotFound);

    // So is a path that is not a socket.
    const std::string plain = dir.Write("plain", "data");
    SessionStateService onFile(ServiceSettings{plain});
    EXPECT_THROW(onFile.Start(), std::runtime_error);
    std::ifstream in(plain);
    std::string text;
    in >> text;
    EXPECT_EQ(text, "data");

    // A Unix socket address on Linux holds a path of at most 108 bytes, and the 120 letters alone
    // go beyond that.
    SessionStateService tooLong(ServiceSettings{dir.Dir() + std::string(120, 'x')});
    EXPECT_THROW(tooLong.Start(), std::runtime_error);
    // Start does not create a missing directory; it throws.
    SessionStateService noDir(ServiceSettings{dir.Dir() + "missing/state.sock"});
    EXPECT_THROW(noDir.Start(), std::runtime_error);
}

TEST(SessionStateService, EscapingErrorIsReportedAsTerminating)
{
    std::atomic<int> terminating{0};
    // The handler is global to the process and refers to the local counter, so it is taken out
    // again at the end of the test, after the fixture in the inner block is gone.
    QelCommon::UnhandledException::SetHandler([&](std::exception_ptr, bool isTerminating) {
        if (isTerminating)
            ++terminating;
    });
    {
        ServiceFixture f;
        f.service.Start();
        auto c = Connect(f.path);
        ASSERT_TRUE(c);
        EXPECT_EQ(Call(c.Get(), Op::Set, "k", "v")->status, Status::Done);
        // From here on each reading of the clock throws inside the service, and the next get sets
        // that off.
        f.clockFails = true;
        EXPECT_FALSE(Call(c.Get(), Op::Get, "k"));  // the thread ends, closing everything
        // The client may see its connection close before Running turns false, so this waits for up
        // to 500 times 10 ms, or 5 s.
        for (int i = 0; i < 500 && f.service.Running(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_FALSE(f.service.Running());
        EXPECT_EQ(terminating.load(), 1);
        // Stop must still work after the service ended by itself, and the socket file must be gone
        // afterwards.
        f.service.Stop();
        EXPECT_FALSE(IsSocket(f.path));
    }
    QelCommon::UnhandledException::SetHandler(nullptr);
}
