// The session unit against an in-process OpenSSL client over memory BIOs.
#include "common/LibSslHelper.h"
#include "common/SslUnit.h"
#include "TlsTestSupport.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>

using namespace QelTlsTest;
using QelCommon::LibSslHelper;
using QelCommon::SslUnit;

namespace {

using Bytes = std::vector<std::uint8_t>;

// Byte i is i * 7 + seed + i / 251, cut to eight bits: with seed 1, byte 0 is 1, byte 1 is 8 and
// byte 251 is 223. The multiple of 7 alone would repeat after 256 bytes; the division breaks that
// period, so a block lost or moved by 256 bytes still shows in a comparison.
Bytes Pattern(std::size_t size, unsigned seed = 1)
{
    Bytes out(size);
    for (std::size_t i = 0; i < size; ++i)
        out[i] = static_cast<std::uint8_t>(i * 7 + seed + i / 251);
    return out;
}

Bytes Text(std::string_view text)
{
    return Bytes(text.begin(), text.end());
}

void Append(Bytes& to, const Bytes& more)
{
    to.insert(to.end(), more.begin(), more.end());
}

// Both ends of one finished handshake. Client stays a bare OpenSSL session that the test drives,
// while Unit holds the server session. Nothing carries bytes between them except the test, which
// can therefore cut, join or forge the network data.
struct Pair {
    MemSession Client;
    std::unique_ptr<SslUnit> Unit;

    // One TLS record per call; the bytes the client puts on the network.
    Bytes ClientWrite(const Bytes& plain)
    {
        EXPECT_EQ(SSL_write(Client.Ssl.get(), plain.data(), static_cast<int>(plain.size())),
                  static_cast<int>(plain.size()));
        return Drain(Client.Out);
    }
    Bytes ClientRead(const Bytes& net)
    {
        Feed(Client.In, net);
        Bytes plain;
        std::uint8_t buf[4096];
        int n;
        // Reads until OpenSSL has no complete record left. The last result must then mean "more
        // input wanted"; a close or a protocol failure gives another code and fails the check.
        while ((n = SSL_read(Client.Ssl.get(), buf, sizeof buf)) > 0)
            plain.insert(plain.end(), buf, buf + n);
        EXPECT_EQ(SSL_get_error(Client.Ssl.get(), n), SSL_ERROR_WANT_READ);
        return plain;
    }
};

// The certificate and the two contexts are made once for the suite, and each test builds its own
// sessions from them through MakePair.
class SslUnitTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        dir_ = std::make_unique<TempDir>();
        auto cert = MakeCert(*dir_, "qel-unit");
        // The contexts are kept as raw pointers, so ownership is released here and taken back in
        // TearDownTestSuite.
        serverCtx_ = LibSslHelper::CreateCTX({cert.Cert}, {cert.Key}, "", "").Ctx.release();
        clientCtx_ = NewClientCtx().release();
    }
    static void TearDownTestSuite()
    {
        // Wrapping the raw pointer again and resetting the wrapper is what frees the context.
        QelCommon::SslCtxPtr(clientCtx_).reset();
        QelCommon::SslCtxPtr(serverCtx_).reset();
        dir_.reset();
    }

    static Pair MakePair()
    {
        Pair pair{NewMemSession(clientCtx_, false), nullptr};
        auto server = NewMemSession(serverCtx_, true);
        // The handshake has to finish while both ends are still plain memory sessions, because the
        // next step moves the server's session into the unit.
        EXPECT_TRUE(HandShake(pair.Client, server));
        // No socket is opened here: 7 is just a number that SocketFd must give back later.
        pair.Unit = std::make_unique<SslUnit>(7, std::move(server.Ssl), server.In, server.Out);
        return pair;
    }

    static inline std::unique_ptr<TempDir> dir_;
    static inline SSL_CTX* serverCtx_ = nullptr;
    static inline SSL_CTX* clientCtx_ = nullptr;
};

}  // namespace

TEST_F(SslUnitTest, RecordsLargerThanTheBufferComeOutWithoutNewInput)
{
    // The sizes of the client's records and the most plaintext one call may return. The cases
    // cover one record larger than the limit, pieces that span records, a full 16384-byte record
    // followed by a single byte, and a limit larger than all the data.
    struct Case {
        std::vector<std::size_t> records;
        int maxReturn;
    } cases[] = {
        {{10000}, 1000},
        {{10000, 5000, 3}, 4096},
        {{16384, 1}, 100},
        {{20}, 20000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.maxReturn);
        Pair pair = MakePair();
        Bytes expected, net;
        for (std::size_t size : c.records) {
            Bytes plain = Pattern(size, static_cast<unsigned>(size));
            Append(expected, plain);
            Append(net, pair.ClientWrite(plain));
        }
        // All records go in at once but at most maxReturn bytes come out, so the unit has to hold
        // on to the rest.
        auto first = pair.Unit->NetDataToLocalData(net, c.maxReturn);
        ASSERT_FALSE(first.Error);
        Bytes got = first.Data;
        std::vector<std::size_t> pieces{first.Data.size()};
        // Everything else is handed out by calls that bring no input.
        for (std::size_t calls = 0; got.size() < expected.size() && calls < expected.size(); ++calls) {
            auto next = pair.Unit->TryReadAtLocalData(c.maxReturn);
            ASSERT_FALSE(next.Error);
            // An empty result before the total is reached would mean that data is stuck until new
            // network input arrives, which may never come.
            ASSERT_FALSE(next.Data.empty());
            pieces.push_back(next.Data.size());
            Append(got, next.Data);
        }
        EXPECT_EQ(got, expected);
        // Every piece but the last must be full, even across a record boundary. Records of 10000,
        // 5000 and 3 bytes with limit 4096 make 15003 bytes: three pieces of 4096 and one of 2715,
        // the third taking 1808 bytes from the first record and 2288 from the second.
        for (std::size_t i = 0; i + 1 < pieces.size(); ++i)
            EXPECT_EQ(pieces[i], static_cast<std::size_t>(c.maxReturn));
        // With everything handed out, an empty result without the error flag means "nothing now",
        // not a closed session.
        auto after = pair.Unit->TryReadAtLocalData(c.maxReturn);
        EXPECT_TRUE(after.Data.empty());
        EXPECT_FALSE(after.Error);
    }
}

TEST_F(SslUnitTest, RecordSplitAcrossNetworkReads)
{
    Bytes plain = Pattern(300);
    // Splits 1 and 3 cut the five-byte record header, 5 falls right behind it, 6 leaves one byte
    // of the body, and 320 holds back just the tail, since header and authentication tag make the
    // record longer than 320 bytes.
    for (std::size_t split : {1, 3, 5, 6, 150, 320}) {
        SCOPED_TRACE(split);
        Pair pair = MakePair();
        Bytes net = pair.ClientWrite(plain);
        ASSERT_LT(split, net.size());
        std::uint8_t out[1024];
        auto first = pair.Unit->NetDataToLocalData(std::span(net).first(split), out);
        // A record can't be authenticated before its last byte is there, so the first part must
        // yield no plaintext and yet not count as an error.
        EXPECT_EQ(first.Count, 0u);
        EXPECT_FALSE(first.Error);
        auto second = pair.Unit->NetDataToLocalData(std::span(net).subspan(split), out);
        EXPECT_FALSE(second.Error);
        EXPECT_EQ(Bytes(out, out + second.Count), plain);
    }
}

TEST_F(SslUnitTest, PeerCloseGivesTheDataBeforeItWithTheErrorFlag)
{
    Pair pair = MakePair();
    Bytes net = pair.ClientWrite(Text("last words"));
    SSL_shutdown(pair.Client.Ssl.get());
    Append(net, Drain(pair.Client.Out));
    // The data record and the close notice arrive in one input. A caller must therefore use Data
    // before it acts on Error, or the peer's last bytes are lost.
    auto r = pair.Unit->NetDataToLocalData(net, 1000);
    EXPECT_EQ(r.Data, Text("last words"));
    EXPECT_TRUE(r.Error);
}

TEST_F(SslUnitTest, BrokenInputGivesTheErrorFlag)
{
    Bytes badMac{0x17, 0x03, 0x03, 0x00, 0x20};
    // The header announces 0x20 bytes of body and the resize supplies just that many, so the
    // record is complete and must fail on its content instead of waiting for more.
    badMac.resize(5 + 0x20, 0xAB);
    Bytes alert{0x15, 0x03, 0x03, 0x00, 0x02, 0x02, 0x28};
    for (const Bytes& input : {badMac, alert, Text("GET / HTTP/1.1\r\nHost: x\r\n\r\n")}) {
        Pair pair = MakePair();
        auto r = pair.Unit->NetDataToLocalData(input, 1000);
        EXPECT_TRUE(r.Data.empty());
        EXPECT_TRUE(r.Error);
        // OpenSSL keeps its error queue per thread, and entries left there could distort
        // SSL_get_error in the next round's handshake.
        ERR_clear_error();
    }
}

TEST_F(SslUnitTest, EncryptsAtMost16384BytesPerCall)
{
    Pair pair = MakePair();
    Bytes plain = Pattern(40000);
    std::span<const std::uint8_t> rest(plain);
    std::vector<std::size_t> notTaken;
    Bytes net;
    // The first test in the condition keeps back() off an empty vector, and the limit of 5 ends
    // the loop if the unit stops taking data.
    for (int call = 0; call < 5 && (call == 0 || notTaken.back() > 0); ++call) {
        auto r = pair.Unit->LocalDataToNetData(rest);
        ASSERT_FALSE(r.Error);
        EXPECT_LE(r.Data.size(), SslUnit::MaxNetPerDrain);
        notTaken.push_back(r.NotTaken);
        // NotTaken counts from the end of the input, so the last NotTaken bytes are what the next
        // call has to offer.
        rest = rest.last(r.NotTaken);
        Append(net, r.Data);
    }
    // 40000 - 16384 leaves 23616, another 16384 leaves 7232, and the third call takes the
    // remainder.
    EXPECT_EQ(notTaken, (std::vector<std::size_t>{23616, 7232, 0}));
    // Each result is capped at MaxNetPerDrain, so TLS bytes may still be waiting although all
    // plaintext was taken.
    auto more = pair.Unit->TryReadAtNetData();
    EXPECT_FALSE(more.Error);
    Append(net, more.Data);
    EXPECT_EQ(pair.ClientRead(net), plain);
}

TEST_F(SslUnitTest, TlsBytesBeyondTheOutputWaitForTheNextDrain)
{
    Pair pair = MakePair();
    Bytes plain = Pattern(5000);
    std::uint8_t small[100];
    auto r = pair.Unit->LocalDataToNetData(plain, small);
    EXPECT_EQ(r.Count, sizeof small);
    // The plaintext counts as taken although only 100 TLS bytes fitted the output. The others wait
    // in the unit, and offering the plaintext again would send it twice.
    EXPECT_EQ(r.NotTaken, 0u);
    EXPECT_FALSE(r.Error);
    Bytes net(small, small + r.Count);
    auto rest = pair.Unit->TryReadAtNetData();
    EXPECT_FALSE(rest.Error);
    Append(net, rest.Data);
    EXPECT_EQ(pair.ClientRead(net), plain);
    EXPECT_TRUE(pair.Unit->TryReadAtNetData().Data.empty());
}

TEST_F(SslUnitTest, ReleasedUnitReportsErrors)
{
    Pair pair = MakePair();
    EXPECT_FALSE(pair.Unit->IsInvalid());
    EXPECT_EQ(pair.Unit->SocketFd(), 7);
    EXPECT_TRUE(pair.Unit->ReleaseHandle());
    EXPECT_TRUE(pair.Unit->IsInvalid());
    EXPECT_EQ(pair.Unit->SocketFd(), 0);
    // A second release reports success too.
    EXPECT_TRUE(pair.Unit->ReleaseHandle());

    Bytes data = Pattern(10);
    auto write = pair.Unit->LocalDataToNetData(data);
    EXPECT_TRUE(write.Data.empty());
    EXPECT_TRUE(write.Error);
    // NotTaken equals the whole input, which tells the caller that nothing was consumed.
    EXPECT_EQ(write.NotTaken, 10u);
    // Asking for zero bytes succeeds with nothing even on a released unit; asking for ten is an
    // error.
    auto none = pair.Unit->TryReadAtLocalData(0);
    EXPECT_TRUE(none.Data.empty());
    EXPECT_FALSE(none.Error);
    EXPECT_TRUE(pair.Unit->TryReadAtLocalData(10).Error);
    EXPECT_TRUE(pair.Unit->NetDataToLocalData(data, 10).Error);
    EXPECT_TRUE(pair.Unit->TryReadAtNetData().Error);
}

TEST_F(SslUnitTest, ReaderAndWriterMayRunOnTwoThreads)
{
    constexpr int kRecords = 50;
    Pair pair = MakePair();
    std::vector<Bytes> incoming;
    Bytes expectedIn, outgoing = Pattern(kRecords * 1000, 3);
    for (int i = 0; i < kRecords; ++i) {
        Bytes plain = Pattern(1000, static_cast<unsigned>(i));
        Append(expectedIn, plain);
        // All client records are made before the threads start, so the client session is never
        // used while they run.
        incoming.push_back(pair.ClientWrite(plain));
    }
    // Each thread writes only its own buffer and flag, and the test reads them after both joins.
    // What the threads share is the unit itself.
    Bytes gotIn, net;
    bool readError = false, writeError = false;
    std::thread reader([&] {
        for (const auto& record : incoming) {
            auto r = pair.Unit->NetDataToLocalData(record, 4096);
            readError |= r.Error;
            Append(gotIn, r.Data);
        }
    });
    std::thread writer([&] {
        for (int i = 0; i < kRecords; ++i) {
            auto r = pair.Unit->LocalDataToNetData(std::span(outgoing).subspan(i * 1000, 1000));
            writeError |= r.Error || r.NotTaken != 0;
            // The order matters: TLS numbers its records implicitly, and the client would reject
            // them if they were swapped.
            Append(net, r.Data);
        }
    });
    reader.join();
    writer.join();
    EXPECT_FALSE(readError);
    EXPECT_FALSE(writeError);
    EXPECT_EQ(gotIn, expectedIn);
    EXPECT_EQ(pair.ClientRead(net), outgoing);
}
