// The request body readers over a real socket pair.
#include "aspd/EntityReaders.h"
#include "common/UniqueFd.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

using namespace QelAspd::AspxCore;
using QelNetEngine::Sockets::QelBlockSocket;

namespace {

// Two connected stream sockets: the readers receive from server, while the test plays the peer
// through client. Both ends close with their owners.
struct Pair {
    Pair()
    {
        int fds[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        server = std::make_shared<QelBlockSocket>(fds[0], QelCommon::QelNetAddress(std::string("@pair")));
        client = QelCommon::UniqueFd(fds[1]);
    }
    // A failed ASSERT leaves only this function, not the test that called it.
    void Send(std::string_view s) { ASSERT_EQ(::send(client.Get(), s.data(), s.size(), 0), static_cast<ssize_t>(s.size())); }
    std::shared_ptr<QelBlockSocket> server;
    QelCommon::UniqueFd client;
};

std::optional<std::vector<uint8_t>> Bytes(std::string_view s) { return std::vector<uint8_t>(s.begin(), s.end()); }

// Reads until the reader gives 0 or less and leaves that result in last, so a caller can tell the
// normal end (0) from an error (-1). The 7-byte buffer makes longer bodies take several calls.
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
    FixedLengthEntityReader reader(p.server, Bytes("hello wo"), 11, true, 200);
    EXPECT_FALSE(reader.BodyIsPreloaded());
    // 8 of the 11 bytes were preloaded, so only "rld" still belongs to the body; EXTRA is not
    // handed out.
    p.Send("rldEXTRA");
    int last = 0;
    EXPECT_EQ(ReadRest(reader, last), "hello world");
    EXPECT_EQ(last, 0);
    // After the end nothing touches the socket, not even a closed one.
    p.server->Close();
    std::vector<uint8_t> buf(4);
    EXPECT_EQ(reader.RecvFromRemote(buf, 0, 4), 0);

    // All 5 bytes are preloaded, so no socket is needed. The surplus is cut off, and the body is
    // given out only once.
    FixedLengthEntityReader cut(nullptr, Bytes("helloEXTRA"), 5, true);
    EXPECT_TRUE(cut.BodyIsPreloaded());
    EXPECT_EQ(cut.GetPreloadedEntityBody().value_or(std::vector<uint8_t>{}).size(), 5u);
    EXPECT_FALSE(cut.GetPreloadedEntityBody().has_value());

    // With the length marked as unknown the 0 is not taken as a length: all 9 preloaded bytes are
    // the body.
    FixedLengthEntityReader unknown(nullptr, Bytes("all of it"), 0, false);
    EXPECT_TRUE(unknown.BodyIsPreloaded());
    EXPECT_EQ(unknown.GetPreloadedEntityBody()->size(), 9u);

    // A receive that times out is an error, and stays one.
    Pair q;
    FixedLengthEntityReader stalled(q.server, Bytes("ab"), 10, true, 200);
    EXPECT_EQ(ReadRest(stalled, last), "ab");
    EXPECT_EQ(last, -1);
    EXPECT_TRUE(stalled.ReaderSocketError());
    EXPECT_THROW(stalled.RecvFromRemote(buf, 0, 4), EntityReadError);
    FixedLengthEntityReader closed(q.server, std::nullopt, 10, true);
    closed.Close();
    EXPECT_THROW(closed.RecvFromRemote(buf, 0, 4), EntityReadError);
}

TEST(AspdReaders, Chunked)
{
    Pair p;
    // The first chunk announces 5 bytes but only 3 are preloaded; the decoder must carry the
    // missing 2 over to the socket.
    ChunkedEntityReader reader(p.server, Bytes("5\r\nhel"), 200);
    EXPECT_EQ(reader.GetPreloadedEntityBody().value_or(std::vector<uint8_t>{}), (std::vector<uint8_t>{'h', 'e', 'l'}));
    // The split falls between the second chunk's size line and its data. "hel" was already taken
    // as the preloaded body, so the rest reads "loabc".
    p.Send("lo\r\n3\r\n");
    p.Send("abc\r\n0\r\n\r\n");
    int last = 0;
    EXPECT_EQ(ReadRest(reader, last), "loabc");
    EXPECT_EQ(last, 0);

    Pair q;
    // "zz" is not a hexadecimal chunk size.
    ChunkedEntityReader bad(q.server, Bytes("zz\r\n"), 200);
    std::vector<uint8_t> buf(8);
    EXPECT_EQ(bad.RecvFromRemote(buf, 0, 8), -1);

    Pair r;
    ChunkedEntityReader stalled(r.server, Bytes("5\r\nhe"), 200);
    EXPECT_EQ(ReadRest(stalled, last), "he");
    EXPECT_EQ(last, -1);
    EXPECT_TRUE(stalled.ReaderSocketError());
    // Unlike the fixed-length reader, which raises after Close, this one keeps answering -1.
    stalled.Close();
    EXPECT_EQ(stalled.RecvFromRemote(buf, 0, 8), -1);
}
