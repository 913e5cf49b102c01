// The request body readers over a real socket pair.
#include "aspd/requests/EntityReaders.h"
#include "common/UniqueFd.h"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <chrono>
#include <thread>
#include <unistd.h>

using namespace QelAspd::AspxCore;
using QelNetEngine::Sockets::QelBlockSocket;

namespace {

struct Pair {
    Pair()
    {
        int fds[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        server = std::make_shared<QelBlockSocket>(fds[0], QelCommon::QelNetAddress(std::string("@pair")));
        client = QelCommon::UniqueFd(fds[1]);
    }
    void Send(std::string_view s) { ASSERT_EQ(::send(client.Get(), s.data(), s.size(), 0), static_cast<ssize_t>(s.size())); }
    std::shared_ptr<QelBlockSocket> server;
    QelCommon::UniqueFd client;
};

std::optional<std::vector<uint8_t>> Bytes(std::string_view s) { return std::vector<uint8_t>(s.begin(), s.end()); }

// A body has `graceMs` before its rate is asked.
QelCommon::RequestTimeoutLimits Grace(int64_t graceMs)
{
    QelCommon::RequestTimeoutLimits limits;
    limits.bodyGraceMs = graceMs;
    return limits;
}

// At least `bytesPerSecond` once `graceMs` have passed.
QelCommon::RequestTimeoutLimits Rate(int64_t graceMs, int64_t bytesPerSecond)
{
    QelCommon::RequestTimeoutLimits limits = Grace(graceMs);
    limits.bodyMinBytesPerSecond = bytesPerSecond;
    return limits;
}

std::string ReadRest(IRequestEntityReader& reader, int& last)
{
    std::string out;
    std::vector<uint8_t> buf(7);
    for (;;) {
        last = reader.RecvFromRemote(buf, 0, static_cast<int>(buf.size()));
        if (last <= 0)
            return out;
        out.append(reinterpret_cast<const char*>(buf.data()), static_cast<size_t>(last));
    }
}

}  // namespace

TEST(AspdReaders, FixedLength)
{
    Pair p;
    FixedLengthEntityReader reader(p.server, Bytes("hello wo"), 11, true, Grace(200));
    EXPECT_FALSE(reader.BodyIsPreloaded());
    p.Send("rldEXTRA");
    int last = 0;
    EXPECT_EQ(ReadRest(reader, last), "hello world");
    EXPECT_EQ(last, 0);
    // After the end nothing touches the socket, not even a closed one.
    p.server->Close();
    std::vector<uint8_t> buf(4);
    EXPECT_EQ(reader.RecvFromRemote(buf, 0, 4), 0);

    FixedLengthEntityReader cut(nullptr, Bytes("helloEXTRA"), 5, true);
    EXPECT_TRUE(cut.BodyIsPreloaded());
    EXPECT_EQ(cut.GetPreloadedEntityBody().value_or(std::vector<uint8_t>{}).size(), 5u);
    EXPECT_FALSE(cut.GetPreloadedEntityBody().has_value());

    FixedLengthEntityReader unknown(nullptr, Bytes("all of it"), 0, false);
    EXPECT_TRUE(unknown.BodyIsPreloaded());
    EXPECT_EQ(unknown.GetPreloadedEntityBody()->size(), 9u);

    // A body that falls short of the rate is an error, and stays one.
    Pair q;
    FixedLengthEntityReader stalled(q.server, Bytes("ab"), 10, true, Grace(200));
    EXPECT_EQ(ReadRest(stalled, last), "ab");
    EXPECT_EQ(last, -1);
    EXPECT_TRUE(stalled.ReaderSocketError());
    EXPECT_EQ(stalled.Failure(), EntityReadFailure::TooSlow);
    EXPECT_THROW(stalled.RecvFromRemote(buf, 0, 4), EntityReadError);
    FixedLengthEntityReader closed(q.server, std::nullopt, 10, true);
    closed.Close();
    EXPECT_THROW(closed.RecvFromRemote(buf, 0, 4), EntityReadError);
}

// Sends `chunks` pieces of `piece` bytes, one every `everyMs` after start
// (a late send does not shift the ones after it), and records when each
// went out.
struct PacedSender {
    PacedSender(Pair& p, int chunks, size_t piece, int everyMs, std::chrono::steady_clock::time_point start)
        : thread([&p, this, chunks, piece, everyMs, start] {
              for (int i = 0; i < chunks; ++i) {
                  std::this_thread::sleep_until(start + std::chrono::milliseconds(everyMs * (i + 1)));
                  const std::string bytes(piece, char('a' + i));
                  if (::send(p.client.Get(), bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(piece))
                      return;
                  sentAt.push_back(std::chrono::steady_clock::now());
              }
          })
    {
    }
    std::vector<std::chrono::steady_clock::time_point> sentAt;
    std::thread thread;
};

TEST(AspdReaders, ABodyThatKeepsTheRateIsReadWhole)
{
    // 100 bytes every 50 ms (2000 B/s) against 1000 B/s after 150 ms. A
    // loaded machine can hold the sender back until its bytes really fall
    // short: such a try proves nothing and is made again, a few times at most.
    bool readWhole = false;
    for (int attempt = 0; attempt < 5 && !readWhole; ++attempt) {
        Pair p;
        const auto start = std::chrono::steady_clock::now();
        FixedLengthEntityReader reader(p.server, std::nullopt, 1000, true, Rate(150, 1000));
        PacedSender sender(p, 10, 100, 50, start);
        int last = 0;
        const std::string got = ReadRest(reader, last);
        const auto end = std::chrono::steady_clock::now();
        ::shutdown(p.client.Get(), SHUT_RDWR);
        sender.thread.join();
        readWhole = got.size() == 1000u && last == 0;
        if (readWhole)
            break;
        // Cut: only right when, before the reader gave up, the bytes sent
        // fell below 1000 B/s past the grace, which is when a piece came more
        // than (100 x pieces before it) ms after the start.
        bool senderFellBehind = sender.sentAt.size() < 10 && end - start >= std::chrono::milliseconds(150) &&
                                end - start > std::chrono::milliseconds(100 * sender.sentAt.size());
        for (size_t i = 0; i < sender.sentAt.size() && !senderFellBehind; ++i)
            senderFellBehind = sender.sentAt[i] - start > std::chrono::milliseconds(std::max<size_t>(150, 100 * i));
        ASSERT_TRUE(senderFellBehind) << "a body that kept the rate was cut after " << got.size() << " bytes";
        ASSERT_EQ(reader.Failure(), EntityReadFailure::TooSlow);
    }
    EXPECT_TRUE(readWhole) << "the sender never kept its pace in 5 tries";

    // A reader held up while the whole body waits in the socket: the client
    // was not slow, the body is read whole.
    Pair held;
    FixedLengthEntityReader late(held.server, std::nullopt, 100, true, Rate(50, 1000));
    held.Send(std::string(100, 'h'));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // 100 bytes cover 100 ms
    int lateLast = 0;
    EXPECT_EQ(ReadRest(late, lateLast), std::string(100, 'h'));
    EXPECT_EQ(lateLast, 0);

    // The same pace against 4000 B/s falls short once the grace is over,
    // long before the trickle ends.
    Pair q;
    const auto start = std::chrono::steady_clock::now();
    FixedLengthEntityReader slow(q.server, std::nullopt, 1000, true, Rate(150, 4000));
    PacedSender trickle(q, 10, 10, 50, start);
    int last = 0;
    ReadRest(slow, last);
    const auto judged = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(last, -1);
    EXPECT_EQ(slow.Failure(), EntityReadFailure::TooSlow);
    // 150 ms of grace and one short wait; the rest is room for a loaded
    // machine, far below the 5 s a read would otherwise wait.
    EXPECT_LT(judged, std::chrono::milliseconds(2000));
    // Ends the trickle's sends; the descriptor itself stays until it ends.
    ::shutdown(q.client.Get(), SHUT_RDWR);
    trickle.thread.join();
}

TEST(AspdReaders, Chunked)
{
    Pair p;
    ChunkedEntityReader reader(p.server, Bytes("5\r\nhel"), Grace(200));
    EXPECT_EQ(reader.GetPreloadedEntityBody().value_or(std::vector<uint8_t>{}), (std::vector<uint8_t>{'h', 'e', 'l'}));
    p.Send("lo\r\n3\r\n");
    p.Send("abc\r\n0\r\n\r\n");
    int last = 0;
    EXPECT_EQ(ReadRest(reader, last), "loabc");
    EXPECT_EQ(last, 0);

    Pair q;
    ChunkedEntityReader bad(q.server, Bytes("zz\r\n"), Grace(200));
    std::vector<uint8_t> buf(8);
    EXPECT_EQ(bad.RecvFromRemote(buf, 0, 8), -1);
    EXPECT_EQ(bad.Failure(), EntityReadFailure::Malformed);

    // Sizes the coding cannot carry, arriving after the head.
    for (const char* size : {"10000000000000000", "-5"}) {
        Pair b;
        ChunkedEntityReader wide(b.server, std::nullopt, Grace(2000));
        b.Send(std::string(size) + "\r\nhello\r\n0\r\n\r\n");
        EXPECT_EQ(wide.RecvFromRemote(buf, 0, 8), -1) << size;
        EXPECT_EQ(wide.Failure(), EntityReadFailure::Malformed) << size;
    }

    Pair r;
    ChunkedEntityReader stalled(r.server, Bytes("5\r\nhe"), Grace(200));
    EXPECT_EQ(ReadRest(stalled, last), "he");
    EXPECT_EQ(last, -1);
    EXPECT_TRUE(stalled.ReaderSocketError());
    EXPECT_EQ(stalled.Failure(), EntityReadFailure::TooSlow);

    Pair gone;
    ChunkedEntityReader cut(gone.server, Bytes("5\r\nhe"), Grace(2000));
    gone.client.Reset();
    EXPECT_EQ(ReadRest(cut, last), "he");
    EXPECT_EQ(last, -1);
    EXPECT_EQ(cut.Failure(), EntityReadFailure::Network);
    stalled.Close();
    EXPECT_EQ(stalled.RecvFromRemote(buf, 0, 8), -1);
}
