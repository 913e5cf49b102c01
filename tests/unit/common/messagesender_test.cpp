/*
 * Sends log records through QelMessageSender to real local datagram sockets and compares the
 * received bytes, then checks the prebuilt favicon response. In most tests a Receiver binds a
 * name, the sender writes to that name, and Next() takes one datagram from the kernel's queue.
 * Local datagrams keep their order and boundaries, so the tests prove that a record was not sent
 * by finding a later one next in the queue. Some tests change state of the whole process, such as
 * the send time-out or descriptor 0, and must put it back.
 */
#include "common/QelFaviconIco.h"
#include "common/QelMessageSender.h"
#include "common/UniqueFd.h"
#include "common/UnixSocketApis.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <sched.h>
#include <chrono>
#include <cstring>
#include <optional>
#include <poll.h>
#include <string>
#include <thread>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

using namespace QelCommon;

namespace {

// The process id separates test processes, the counter separates tests within one. The leading @
// stands for an abstract name, which leaves no socket file to remove.
std::string UniqueName()
{
    static std::atomic<int> n{0};
    return "@qel-test-log-" + std::to_string(::getpid()) + "-" + std::to_string(n++);
}

// A stand-in for the log daemon on its own abstract name.
struct Receiver {
    // Must stay declared before fd: members are initialised in order of declaration, and the
    // initialiser of fd reads name.
    std::string name = UniqueName();
    UniqueFd fd{UnixSocketApis::CreateAndBindLocalDgramSocket(name)};

    // The next datagram within 2 s; absent when none came.
    std::optional<std::vector<uint8_t>> Next(int waitMs = 2000)
    {
        pollfd p{fd.Get(), POLLIN, 0};
        if (::poll(&p, 1, waitMs) != 1)
            return std::nullopt;
        // Larger than the biggest record, 4 + 255 + 65535 = 65794 bytes. With a smaller buffer
        // recv would drop the rest of the datagram without an error.
        std::vector<uint8_t> buf(70000);
        const ssize_t r = ::recv(fd.Get(), buf.data(), buf.size(), 0);
        if (r < 0)
            return std::nullopt;
        // An empty datagram gives an empty vector, which stays distinct from the absent result of
        // a time-out.
        buf.resize(static_cast<std::size_t>(r));
        return buf;
    }
};

std::vector<uint8_t> Bytes(std::initializer_list<uint8_t> head, std::string_view tail = {})
{
    std::vector<uint8_t> v(head);
    v.insert(v.end(), tail.begin(), tail.end());
    return v;
}

}  // namespace

TEST(QelMessageSender, DatagramBytes)
{
    Receiver daemon;
    QelMessageSender sender(daemon.name);
    ASSERT_GE(sender.Handle(), 0);

    sender.WriteSystemLog("ok");
    // A record starts with four bytes: kind (1 system, 2 site), length of the site name, and
    // payload length with the high byte first. The site name and the payload follow.
    EXPECT_EQ(daemon.Next(), Bytes({1, 0, 0, 2}, "ok"));

    const std::string msg = "0123456789";
    // The last argument caps the payload, here 4 of 10 bytes. In the next call it is 500 for only
    // 3 bytes, and the data's own length wins.
    sender.WriteSiteLog("a", msg, 4);
    EXPECT_EQ(daemon.Next(), Bytes({2, 1, 0, 4, 'a'}, "0123"));
    sender.WriteSiteLog("site", std::span(reinterpret_cast<const uint8_t*>(msg.data()), 3), 500);
    EXPECT_EQ(daemon.Next(), Bytes({2, 4, 0, 3}, "site012"));

    // A long site name keeps its first 255 bytes, even inside a character.
    std::string longName(254, 'n');
    // The name reaches 300 bytes, with the two-byte character at indexes 254 and 255. The cut
    // after 255 bytes keeps only its first half, unlike the payload, which is cut at a character
    // boundary.
    longName += "\xC3\xA9" + std::string(44, 'z');
    sender.WriteSiteLog(longName, msg, 10);
    auto got = daemon.Next();
    ASSERT_TRUE(got);
    ASSERT_EQ(got->size(), 4u + 255 + 10);
    EXPECT_EQ((*got)[1], 255);
    EXPECT_EQ(std::string(got->begin() + 4, got->begin() + 4 + 255), longName.substr(0, 255));
    // The payload begins after 4 head bytes and 255 name bytes, at offset 259.
    EXPECT_EQ(std::string(got->begin() + 259, got->end()), msg);

    // Nothing to send: nothing is sent.
    sender.WriteSystemLog("");
    sender.WriteSiteLog("", msg, 4);
    sender.WriteSiteLog("a", msg, 0);
    sender.WriteSiteLog("a", std::string_view(), 4);
    // Acts as a marker: had any of the four calls above sent something, that datagram would come
    // out of the queue before this one.
    sender.WriteSystemLog("end");
    EXPECT_EQ(daemon.Next(), Bytes({1, 0, 0, 3}, "end"));
}

TEST(QelMessageSender, PayloadIsCutAtCharacterBoundary)
{
    // The payload length travels in 16 bits, so 65535 is the limit; merely dropping the high bits
    // of 65546 would announce 10 bytes. Where a character straddles the limit the cut moves back
    // to its start: after 65534 letters a two-byte character has room for one byte only, so 65534
    // remain.
    struct Case {
        const char* what;
        std::string text;
        std::size_t expected;
    } cases[] = {
        {"fits", std::string(65535, 'a'), 65535},
        {"one byte over, ASCII", std::string(65536, 'a'), 65535},
        {"never modulo 65536", std::string(65546, 'a'), 65535},
        {"two-byte char straddles", std::string(65534, 'a') + "\xC3\xA9tail", 65534},
        {"three-byte char straddles", std::string(65533, 'a') + "\xE2\x82\xAC", 65533},
        {"four-byte char straddles", std::string(65532, 'a') + "\xF0\x9F\x98\x80", 65532},
        {"char ends at the limit", std::string(65533, 'a') + "\xC3\xA9" + "b", 65535},
    };
    Receiver daemon;
    QelMessageSender sender(daemon.name);
    for (const auto& c : cases) {
        EXPECT_EQ(QelMessageSender::Utf8PayloadLength(c.text), c.expected) << c.what;
        sender.WriteSystemLog(c.text);
        auto got = daemon.Next();
        ASSERT_TRUE(got) << c.what;
        ASSERT_EQ(got->size(), 4 + c.expected) << c.what;
        // Joins the two length bytes of the head and compares them with the payload that really
        // arrived.
        EXPECT_EQ(((*got)[2] << 8) | (*got)[3], static_cast<int>(c.expected)) << c.what;
        EXPECT_EQ(std::memcmp(got->data() + 4, c.text.data(), c.expected), 0) << c.what;
    }
}

// A send that finds no daemon says so and costs nothing later: the first
// record after the daemon binds is sent.
TEST(QelMessageSender, AbsentDaemonIsTriedAgainAtOnce)
{
    const std::string name = UniqueName();
    // Constructing a sender must work while nobody is bound to the name; only the sends report the
    // absence.
    QelMessageSender sender(name);
    EXPECT_FALSE(sender.WriteSiteLog("a", std::string_view("lost"), 4)) << "nobody listens yet";
    EXPECT_EQ(sender.WriteSystemLog("lost"), QelMessageSender::SendResult::NoDaemon);
    EXPECT_FALSE(sender.WriteSystemLogWaiting("lost"));
    Receiver daemon;
    // Replaces the socket the Receiver bound to its own name by one bound to the sender's target.
    // Next() reads from fd alone, so the unchanged daemon.name does not matter.
    daemon.fd = UniqueFd(UnixSocketApis::CreateAndBindLocalDgramSocket(name));

    EXPECT_EQ(sender.WriteSystemLog("back"), QelMessageSender::SendResult::Sent);
    EXPECT_EQ(daemon.Next(), Bytes({1, 0, 0, 4}, "back"));
    EXPECT_TRUE(sender.WriteSiteLog("a", std::string_view("site"), 4));
    EXPECT_EQ(daemon.Next(), Bytes({2, 1, 0, 4, 'a'}, "site"));

    // A datagram the socket refuses loses only itself, and is not taken for
    // an absent daemon.
    const int tiny = 1;
    // Linux raises such a small value to its own minimum, which is still far below 60000 bytes.
    // The send therefore fails although the receiver exists, and must give NotSent, not NoDaemon.
    ASSERT_EQ(::setsockopt(sender.Handle(), SOL_SOCKET, SO_SNDBUF, &tiny, sizeof tiny), 0);
    EXPECT_EQ(sender.WriteSystemLog(std::string(60000, 'x')), QelMessageSender::SendResult::NotSent);
    const int roomy = 1 << 20;
    ASSERT_EQ(::setsockopt(sender.Handle(), SOL_SOCKET, SO_SNDBUF, &roomy, sizeof roomy), 0);
    sender.WriteSystemLog("again");
    EXPECT_EQ(daemon.Next(), Bytes({1, 0, 0, 5}, "again"));

    // An abstract name disappears with its socket, so the next send finds nobody.
    daemon.fd.Reset();
    EXPECT_EQ(sender.WriteSystemLog("gone"), QelMessageSender::SendResult::NoDaemon);
    EXPECT_EQ(sender.WriteSystemLog(""), QelMessageSender::SendResult::NotSent) << "nothing to send";
}

// A daemon whose queue is full is waited for by the senders that may wait,
// up to the send time-out; the others lose that one record.
TEST(QelMessageSender, BusyDaemonIsWaitedFor)
{
    Receiver daemon;
    // The time-out is a static setting that a sender takes over when it is constructed. It is
    // lowered for this one sender and restored right after, so that the later one named slow gets
    // the normal time.
    QelMessageSender::SetSendTimeoutMs(300);
    QelMessageSender sender(daemon.name);
    QelMessageSender::SetSendTimeoutMs(QelMessageSender::kSocketTimeoutMs);
    const std::string batch(16000, 'b');
    int queued = 0;
    // Fills the queue until a send has waited 300 ms in vain and returns false. The bound of 1000
    // keeps the loop finite should the queue never fill.
    while (queued < 1000 && sender.WriteSiteLog("a", batch, static_cast<uint16_t>(batch.size())))
        ++queued;
    ASSERT_GT(queued, 0);
    ASSERT_LT(queued, 1000) << "the daemon's queue never filled";

    // A system record does not wait for room, so this one is dropped; the check for "waited" below
    // relies on its not being queued.
    sender.WriteSystemLog("lost while busy");
    // Takes a single record after 100 ms, which makes room for exactly the one send that is
    // waiting meanwhile.
    std::thread reader([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        daemon.Next();
    });
    QelMessageSender slow(daemon.name);  // 3 s: room comes long before
    EXPECT_TRUE(slow.WriteSiteLog("a", std::string_view("waited"), 6)) << "sent once the daemon took one";
    reader.join();
    EXPECT_FALSE(sender.WriteSiteLog("a", std::string_view("timed out"), 9)) << "full again, nobody reads";

    // Busy is not absent: the next send goes through once there is room.
    for (int i = 1; i < queued; ++i)  // the reader took the first
        ASSERT_TRUE(daemon.Next()) << i;
    // The reader and the loop have now removed all the batches. Finding "waited" next proves that
    // neither the dropped system record nor the timed-out one was queued.
    auto last = daemon.Next();
    ASSERT_TRUE(last);
    // Skips the 4 head bytes and the one-byte site name.
    EXPECT_EQ(std::string(last->begin() + 5, last->end()), "waited");
    EXPECT_TRUE(sender.WriteSiteLog("a", std::string_view("after"), 5));
    EXPECT_EQ(daemon.Next(), Bytes({2, 1, 0, 5, 'a'}, "after"));
}

TEST(QelMessageSender, DescriptorZeroIsAValidSocket)
{
    // Has to be bound before descriptor 0 is closed, or its own socket would take that number.
    Receiver daemon;
    // Keeps standard input alive under another number. A new descriptor gets the lowest free
    // number, so once 0 is closed the sender's socket becomes 0, which must not be mistaken for a
    // missing one.
    const int saved = ::dup(0);
    ASSERT_GE(saved, 0);
    ::close(0);
    {
        // Lives in a block of its own so that it closes descriptor 0 before standard input is put
        // back there.
        QelMessageSender sender(daemon.name);
        EXPECT_EQ(sender.Handle(), 0);
        sender.WriteSystemLog("zero");
    }
    ::dup2(saved, 0);
    ::close(saved);
    EXPECT_EQ(daemon.Next(), Bytes({1, 0, 0, 4}, "zero"));
}

TEST(QelMessageSender, CleanMeSendsThePidTwiceToItsFixedName)
{
    EXPECT_EQ(QelMessageSender::CleanMeText(4242), "CleanMe:4242:4242");
    // The fixed abstract name belongs to this test alone only inside a
    // network namespace of its own; a thread of its own enters one, as
    // unshare changes only the calling thread's namespace.
    std::string skipped;
    // The thread writes these variables without a lock; they are read only after join(), which
    // makes its writes visible.
    std::optional<std::vector<uint8_t>> got;
    bool handedOver = false;
    std::thread inNamespace([&] {
        if (::unshare(CLONE_NEWNET) != 0) {
            // Entering a namespace needs privileges the test may lack. The reason is only noted
            // here, because GTEST_SKIP returns from the function it stands in and must run in the
            // test body.
            skipped = std::string("no private network namespace: ") + std::strerror(errno);
            return;
        }
        UniqueFd receiver{UnixSocketApis::CreateAndBindLocalDgramSocket(QelMessageSender::kCleanAddress)};
        if (!receiver) {
            skipped = "cannot bind the notice's name";
            return;
        }
        // Must be created on this thread, after unshare: a socket belongs to the network namespace
        // it was created in and finds abstract names only there.
        QelMessageSender sender;
        handedOver = sender.CleanMe();
        pollfd p{receiver.Get(), POLLIN, 0};
        if (::poll(&p, 1, 2000) != 1)
            return;
        std::vector<uint8_t> buf(4096);
        const ssize_t r = ::recv(receiver.Get(), buf.data(), buf.size(), 0);
        if (r >= 0) {
            buf.resize(static_cast<std::size_t>(r));
            got = buf;
        }
        // Exactly one datagram.
        if (::poll(&p, 1, 100) != 0)
            got.reset();
    });
    inNamespace.join();
    if (!skipped.empty())
        GTEST_SKIP() << skipped;
    EXPECT_TRUE(handedOver);
    const std::string pid = std::to_string(::getpid());
    ASSERT_TRUE(got);
    EXPECT_EQ(std::string(got->begin(), got->end()), "CleanMe:" + pid + ":" + pid);
}

TEST(QelFaviconIco, ResponseAndIcon)
{
    const std::string head = "HTTP/1.1 200 OK\r\nCache-Control: max-age=1800\r\nContent-Length: 16958\r\n"
                             "Content-Type: image/x-icon\r\nX-Content-Type-Options: nosniff\r\nServer: Qel\r\n\r\n";
    EXPECT_EQ(QelFaviconIco::Head(), head);
    const auto icon = QelFaviconIco::Icon();
    // 16958 = 22 bytes of icon headers + 40 bytes of bitmap header + 64 * 64 * 4 = 16384 bytes of
    // pixels + 64 * 64 / 8 = 512 bytes of mask.
    ASSERT_EQ(icon.size(), 16958u);
    const auto data = QelFaviconIco::Data();
    ASSERT_EQ(data.size(), head.size() + 16958);
    EXPECT_EQ(std::string(data.begin(), data.begin() + head.size()), head);
    EXPECT_TRUE(std::equal(icon.begin(), icon.end(), data.begin() + head.size()));
    EXPECT_EQ(QelFaviconIco::Data().data(), data.data());  // built once

    // ICO fields are stored with the low byte first, so these readers give the same result on any
    // host.
    auto u16 = [&](std::size_t at) { return icon[at] | (icon[at + 1] << 8); };
    auto u32 = [&](std::size_t at) { return static_cast<uint32_t>(u16(at) | (u16(at + 2) << 16)); };
    EXPECT_EQ(u16(0), 0);   // reserved
    EXPECT_EQ(u16(2), 1);   // icon
    EXPECT_EQ(u16(4), 1);   // one image
    EXPECT_EQ(icon[6], 64);
    EXPECT_EQ(icon[7], 64);
    EXPECT_EQ(u16(12), 32);
    // The directory entry gives the image's size and offset: everything after the 6-byte file
    // header and the one 16-byte entry.
    EXPECT_EQ(u32(14), 16958u - 22);
    EXPECT_EQ(u32(18), 22u);
    EXPECT_EQ(u32(22), 40u);
    EXPECT_EQ(u32(26), 64u);
    // Twice the visible height, because in an icon the bitmap header counts the colour rows and
    // the mask rows together.
    EXPECT_EQ(u32(30), 128u);
    EXPECT_EQ(u16(36), 32);
    // Not a blank picture: some pixels transparent, some opaque.
    int opaque = 0;
    // Pixels start at 22 + 40 = 62 with four bytes each, the fourth being alpha. The loop ends
    // before the mask, whose bytes are not pixels.
    for (std::size_t i = 62 + 3; i < 62 + 64 * 64 * 4; i += 4)
        opaque += icon[i] == 255;
    EXPECT_GT(opaque, 1000);
    EXPECT_LT(opaque, 64 * 64);
}
