// The abortive close: a reset, never an end of stream, even while bytes
// are still queued for the peer (they belong to an answer that must not
// look whole).
#include "NetTestSupport.h"

#include "net/QelSocket.h"

#include <poll.h>

#include <cerrno>
#include <string>

using namespace NetTest;
using QelNetEngine::Sockets::QelSocket;

namespace {

// How the client's reading ends: 0 for an end of stream, else the errno.
int ReadUntilTheEnd(int client)
{
    char buf[65536];
    for (int reads = 0; reads < 100000; ++reads) {
        pollfd p{client, POLLIN, 0};
        if (poll(&p, 1, 5000) != 1)
            return ETIMEDOUT;
        const ssize_t n = recv(client, buf, sizeof buf, 0);
        if (n == 0)
            return 0;
        if (n < 0)
            return errno;
    }
    return ETIMEDOUT;
}

TEST(AbortiveClose, ResetsEvenWithBytesQueued)
{
    EnsureNet();
    for (const bool queued : {false, true}) {
        SCOPED_TRACE(queued ? "bytes queued" : "nothing queued");
        TcpPair pair = MakeTcpPair();
        if (queued) {
            // The client reads nothing yet: the send queue fills.
            const std::string block(65536, 'q');
            for (int i = 0; i < 1000 && send(pair.server.Get(), block.data(), block.size(), MSG_DONTWAIT) > 0; ++i) {
            }
        }
        auto socket = QelSocket::CreateSocket(pair.server.Release(), {}, {});
        socket->CloseAbortive();
        EXPECT_EQ(ReadUntilTheEnd(pair.client.Get()), ECONNRESET);
    }
}

}  // namespace
