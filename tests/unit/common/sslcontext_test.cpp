/*
 * Checks how TLS server contexts are built, set up and picked by host name, with tables of cases
 * run against real OpenSSL objects. Tests that need certificates make them in a temporary
 * directory, pass them to CreateCTX, and then read the context's settings or let a client and a
 * server session talk in memory. ServeContexts replaces the whole site table of the process, so
 * each test that fills it holds a ServedGuard. OpenSSL's error queue is shared by the sessions of
 * a thread, so tests clear it where a failed step could disturb the next case.
 */
#include "common/LibSslApis.h"
#include "common/LibSslHelper.h"
#include "TlsTestSupport.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

using namespace QelTlsTest;
using QelCommon::LibSslHelper;
using Versions = QelCommon::LibSslApis::SSL_VERSIONS;

namespace {

// Limits comparisons to the version switches and the renegotiation switch, so other options set on
// a context do not matter. 0x56000000 is 0x40000000 (no renegotiation) + 0x10000000 (no TLS 1.1) +
// 0x04000000 (no TLS 1.0) + 0x02000000 (no SSL 3), which leaves TLS 1.2 and 1.3. 0x5E000000 adds
// 0x08000000 (no TLS 1.2), which leaves TLS 1.3 alone.
constexpr std::uint64_t kProtocolBits = SSL_OP_NO_SSL_MASK | SSL_OP_NO_RENEGOTIATION;

// Empties the process-wide server-name table after a test.
struct ServedGuard {
    // Runs on each way out of the test, also when a failed ASSERT returns early, so the next test
    // does not find these sites.
    ~ServedGuard() { LibSslHelper::ServeContexts({}); }
};

// Contexts for the given names, all from one certificate, kept by the test.
class Contexts {
public:
    explicit Contexts(const CertFiles& cert) : cert_(cert) {}
    // Each call loads the same certificate into a new context. The tests tell contexts apart by
    // address, so equal contents do no harm. The returned pointer is borrowed: it is good as long
    // as this object lives.
    SSL_CTX* Make()
    {
        made_.push_back(LibSslHelper::CreateCTX({cert_.Cert}, {cert_.Key}, "", "").Ctx);
        return made_.back().get();
    }

private:
    // Held by value, because callers pass the temporary that MakeCert returns.
    CertFiles cert_;
    // Growing the vector moves the owning pointers, not the contexts, so addresses from earlier
    // Make calls stay valid.
    std::vector<SslCtxPtr> made_;
};

void WriteFile(const std::string& path, const std::string& text)
{
    // The temporary stream is closed at the end of this statement, so the text is in the file
    // before the caller loads it.
    std::ofstream(path) << text;
}

std::string CertCommonName(SSL_CTX* ctx)
{
    // The get0 call only lends the certificate, so it is not freed here. A context without a
    // certificate gives an empty name.
    X509* cert = SSL_CTX_get0_certificate(ctx);
    if (cert == nullptr)
        return {};
    // Zero-filled, so a subject without a common name ends up as an empty string. A name over 255
    // bytes would be cut to fit.
    char buf[256] = {};
    X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, buf, sizeof buf);
    return buf;
}

}  // namespace

TEST(LibSslHelper, ProtocolTextsGiveOptionMasks)
{
    // Spelling ignores case, a dot and an underscore are equal, and commas or blanks separate
    // tokens. Warnings are counted per token: "ssl3 tls1 tls1.1 tls1.2" gives three, one for each
    // version below TLS 1.2. Naming an old version does not enable it: the bits for SSL 3, TLS 1.0
    // and TLS 1.1 stay set in every row.
    struct Case {
        const char* version;
        std::uint64_t options;
        std::size_t warnings;
    } cases[] = {
        {"", 0x56000000, 0},
        {"  ", 0x56000000, 0},
        {"TLSv1.2", 0x56000000, 0},
        {"tlsv1.2", 0x56000000, 0},
        {"TLS1_2", 0x56000000, 0},
        {"sslv23", 0x56000000, 1},
        {"ssl3,tls1", 0x5E000000, 2},
        {"tls1.3", 0x5E000000, 0},
        {"tls1.3,tlsv1_3", 0x5E000000, 0},
        {"ssl3 tls1 tls1.1 tls1.2", 0x56000000, 3},
        {"TLSv1.1 TLSv1.2", 0x56000000, 1},
        {"bogus", 0x56000000, 1},
        // Blanks win over commas: "tls1.3," is no known token, taken as TLS 1.2.
        {"tls1.3, tls1.3", 0x56000000, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.version);
        SslCtxPtr ctx(SSL_CTX_new(TLS_server_method()));
        // A second setting replaces the first, it does not add to it.
        LibSslHelper::SetCtxProtocol(ctx.get(), "tls1.3");
        // The context stands at 0x5E000000 here, so a row such as "TLSv1.2" passes only if the
        // call also clears 0x08000000 to reach 0x56000000. A call that merely added bits would
        // leave TLS 1.2 switched off.
        auto warnings = LibSslHelper::SetCtxProtocol(ctx.get(), c.version);
        EXPECT_EQ(SSL_CTX_get_options(ctx.get()) & kProtocolBits, c.options);
        EXPECT_EQ(warnings.size(), c.warnings);
    }
    // A null context is tolerated and yields no warning, even for a version that draws one on a
    // real context.
    EXPECT_TRUE(LibSslHelper::SetCtxProtocol(nullptr, "tls1").empty());
}

TEST(LibSslHelper, UnknownProtocolWarningNamesTheAcceptedForms)
{
    struct Case {
        const char* version;
        std::uint64_t options;
        // One entry per expected warning, in the order of the tokens. An empty list means that no
        // warning may come.
        std::vector<std::string> unknown;  // tokens the warnings name
    } cases[] = {
        // The documented examples: TLS 1.3 alone, TLS 1.2 and 1.3.
        {"tls1.3", 0x5E000000, {}},
        {"tls1.2,tls1.3", 0x56000000, {}},
        {"TLSv1_2 tlsv1_3", 0x56000000, {}},
        // Forms the code never knew: taken as TLS 1.2, each named.
        {"tls12,tls13", 0x56000000, {"tls12", "tls13"}},
        {"tls1.3, tls1.2", 0x56000000, {"tls1.3,"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.version);
        SslCtxPtr ctx(SSL_CTX_new(TLS_server_method()));
        const auto warnings = LibSslHelper::SetCtxProtocol(ctx.get(), c.version);
        EXPECT_EQ(SSL_CTX_get_options(ctx.get()) & kProtocolBits, c.options);
        // Has to end the test on a mismatch, because the loop below uses the position of a warning
        // as an index into c.unknown.
        ASSERT_EQ(warnings.size(), c.unknown.size());
        for (std::size_t i = 0; i < warnings.size(); ++i) {
            // The quotes are part of the search, so the token must be named whole. In "tls1.3,
            // tls1.2" the blank splits the text and the first token keeps its comma, hence
            // 'tls1.3,' in the table.
            EXPECT_NE(warnings[i].find("'" + c.unknown[i] + "' is taken as TLS 1.2"), std::string::npos)
                << warnings[i];
            // Each warning must also list the forms that are accepted. They are looked for
            // together with the character that follows them, a blank after sslv23 and a comma
            // after the others, so a change to the wording or order of that list can break this
            // check.
            for (const char* form : {"tls1.2", "tls1_2", "tlsv1.2", "tlsv1_2", "tls1.3", "tls1_3", "tlsv1.3",
                                     "tlsv1_3", "sslv23"})
                EXPECT_NE(warnings[i].find(std::string(form) + (std::string_view(form) == "sslv23" ? " " : ",")),
                          std::string::npos)
                    << form << " in " << warnings[i];
        }
    }
}

TEST(LibSslHelper, ProtocolOptionsTakeEffectInHandShakes)
{
    TempDir dir;
    auto cert = MakeCert(dir, "qel-proto");
    auto tls13 = LibSslHelper::CreateCTX({cert.Cert}, {cert.Key}, "tls1.3", "");
    auto tls12 = LibSslHelper::CreateCTX({cert.Cert}, {cert.Key}, "", "");
    // Both servers are tried just inside and just outside their range: the TLS 1.3 one against a
    // client that stops at TLS 1.2, the TLS 1.2 and 1.3 one against a client that stops at TLS
    // 1.1. This shows that the option bits really steer the hand-shake.
    struct Case {
        SSL_CTX* server;
        Versions clientMax;
        bool works;
        // Read only when the hand-shake works, so refused rows leave it at 0.
        int version;
    } cases[] = {
        {tls13.Ctx.get(), Versions::TLS1_2, false, 0},
        {tls13.Ctx.get(), Versions::ZERO, true, TLS1_3_VERSION},
        {tls12.Ctx.get(), Versions::TLS1_2, true, TLS1_2_VERSION},
        {tls12.Ctx.get(), Versions::TLS1_1, false, 0},
    };
    for (const auto& c : cases) {
        // ZERO puts no ceiling below TLS 1.3 on the client: with the first server that row ends in
        // TLS 1.3.
        auto clientCtx = NewClientCtx(c.clientMax);
        // Without this the TLS 1.1 row could fail inside the client, and the refusal would say
        // nothing about the server.
        SSL_CTX_set_security_level(clientCtx.get(), 0);  // let the client offer TLS 1.1
        auto client = NewMemSession(clientCtx.get(), false);
        auto server = NewMemSession(c.server, true);
        EXPECT_EQ(HandShake(client, server), c.works);
        if (c.works) {
            EXPECT_EQ(SSL_version(server.Ssl.get()), c.version);
        }
    }
}

TEST(LibSslHelper, CreateCtxRefusesBadFilesWithItsMessages)
{
    ServedGuard guard;
    TempDir dir;
    auto good = MakeCert(dir, "qel-good");
    auto other = MakeCert(dir, "qel-other");
    WriteFile(dir.File("junk.pem"), "not a certificate\n");
    WriteFile(dir.File("junk.key"), "not a key\n");
    std::string missing = dir.File("missing.pem");

    // The lists must be non-empty and pair up one key to one certificate. A breach is a caller's
    // error and gives invalid_argument, while trouble with the files themselves gives
    // runtime_error below.
    EXPECT_THROW(LibSslHelper::CreateCTX({}, {}, "", ""), std::invalid_argument);
    EXPECT_THROW(LibSslHelper::CreateCTX({good.Cert}, {}, "", ""), std::invalid_argument);
    EXPECT_THROW(LibSslHelper::CreateCTX({good.Cert, good.Cert}, {good.Key}, "", ""),
                 std::invalid_argument);

    // The text OpenSSL supplies sits between prefix and suffix and can differ between its
    // releases, so only the fixed ends are compared. The last row, a good certificate with the key
    // of another, has neither and checks just the kind of exception.
    struct Case {
        std::string cert, key, prefix, suffix;
    } cases[] = {
        {missing, good.Key, "* Can't found certificate file:" + missing, ""},
        {good.Cert, missing, "* Can't Found certificate private key file: " + missing, ""},
        {dir.File("junk.pem"), good.Key, "Use certificate failure: \"error:", "\", file:" + dir.File("junk.pem")},
        {good.Cert, dir.File("junk.key"),
         "Use privateKey file failure: \n--> SSL_CTX_use_privatekey_file() reutrn:0, ssl_err_code:", ""},
        {good.Cert, other.Key, "", ""},
    };
    // Starts from an empty table, so that the two lookups at the end can only find something if a
    // refused CreateCTX call put it there.
    LibSslHelper::ServeContexts({});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cert + " " + c.key);
        try {
            // The result is dropped because the call must throw. An invalid_argument is not a
            // runtime_error, so it would slip past the catch below and fail the test.
            LibSslHelper::CreateCTX({c.cert}, {c.key}, "", "");
            ADD_FAILURE() << "no error";
        } catch (const std::runtime_error& e) {
            std::string message = e.what();
            // substr clips to what is there, so a message shorter than the prefix compares unequal
            // and is printed instead of raising an exception here.
            EXPECT_EQ(message.substr(0, c.prefix.size()), c.prefix) << message;
            if (!c.suffix.empty()) {
                EXPECT_TRUE(message.ends_with(c.suffix)) << message;
            }
        }
    }
    // Nothing of a failed call is registered.
    EXPECT_EQ(LibSslHelper::FindCtxByServerName("refused.create.test"), nullptr);
    EXPECT_EQ(LibSslHelper::DefaultCTX(), nullptr);
}

TEST(LibSslHelper, CertificateNameChoosesPemOrDer)
{
    TempDir dir;
    auto pem = MakeCert(dir, "qel-pem");
    auto der = MakeCert(dir, "qel-der", true);  // qel-der.DER
    // The copies hold the same bytes under other names, so a different result can come only from
    // the name. A DER file is read as such with the endings .DER, .der and .Cer, whereas a name
    // without an ending is read as PEM.
    std::filesystem::copy_file(der.Cert, dir.File("lower.der"));
    std::filesystem::copy_file(der.Cert, dir.File("cert.Cer"));
    std::filesystem::copy_file(der.Cert, dir.File("der-as.pem"));
    std::filesystem::copy_file(pem.Cert, dir.File("noext"));
    struct Case {
        // An empty cn marks a file that must be refused.
        std::string cert, key, cn;
    } cases[] = {
        {pem.Cert, pem.Key, "qel-pem"},
        {der.Cert, der.Key, "qel-der"},
        {dir.File("lower.der"), der.Key, "qel-der"},
        {dir.File("cert.Cer"), der.Key, "qel-der"},
        {dir.File("noext"), pem.Key, "qel-pem"},
        {dir.File("der-as.pem"), der.Key, ""},  // read as PEM: refused
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cert);
        if (c.cn.empty()) {
            EXPECT_THROW(LibSslHelper::CreateCTX({c.cert}, {c.key}, "", ""), std::runtime_error);
            continue;
        }
        auto made = LibSslHelper::CreateCTX({c.cert}, {c.key}, "", "");
        // Reading the name back from the context shows that the certificate was really decoded and
        // installed, not just that no exception came.
        EXPECT_EQ(CertCommonName(made.Ctx.get()), c.cn);
        EXPECT_TRUE(made.Warnings.empty());
    }
}

TEST(LibSslHelper, ServerNamesFindContextsIgnoringCase)
{
    ServedGuard guard;
    TempDir dir;
    Contexts contexts(MakeCert(dir, "qel-names"));
    SSL_CTX* alpha = contexts.Make();
    SSL_CTX* wild = contexts.Make();
    SSL_CTX* top = contexts.Make();
    SSL_CTX* pair = contexts.Make();
    std::vector<LibSslHelper::ServedCtx> sites = {
        {alpha, {"alpha.names.test", "WWW.Alpha.Names.Test", ""}},
        {wild, {"*.wild.names.test"}},
        {top, {"*.names.test"}},
        {pair, {"names.test"}},
    };
    LibSslHelper::ServeContexts(sites);
    // An exact name is tried first, then wildcards from the longest to the shortest:
    // "a.b.wild.names.test" misses "*.b.wild.names.test" and hits "*.wild.names.test". A wildcard
    // needs at least one label in front, so "wild.names.test" itself does not match
    // "*.wild.names.test" and falls to "*.names.test".
    struct Case {
        const char* name;
        SSL_CTX* ctx;
    } cases[] = {
        {"alpha.names.test", alpha},
        {"ALPHA.names.TEST", alpha},
        {"www.alpha.names.test", alpha},
        {"a.wild.names.test", wild},
        {"A.B.Wild.Names.Test", wild},
        {"wild.names.test", top},
        {"x.y.names.test", top},  // *.y.names.test, then *.names.test
        {"names.test", pair},     // two labels: only the exact name
        {"other.test", nullptr},
        {"x.test", nullptr},  // never "*.test" for a two-label name
        {"test", nullptr},
        {"", nullptr},
    };
    for (const auto& c : cases)
        EXPECT_EQ(LibSslHelper::FindCtxByServerName(c.name).get(), c.ctx) << c.name;

    // A name two sites list goes to the later one in table order, wherever
    // the other was loaded from.
    SSL_CTX* again = contexts.Make();
    sites.push_back({again, {"alpha.names.test"}});
    LibSslHelper::ServeContexts(sites);
    EXPECT_EQ(LibSslHelper::FindCtxByServerName("Alpha.Names.Test").get(), again);
    EXPECT_EQ(LibSslHelper::FindCtxByServerName("www.alpha.names.test").get(), alpha);
    // Moves the last site to the front, giving again, alpha, wild, top, pair. The contexts are the
    // same as before, so the changed answer is due to order alone. The erase calls below count on
    // this order.
    std::rotate(sites.begin(), sites.end() - 1, sites.end());
    LibSslHelper::ServeContexts(sites);
    EXPECT_EQ(LibSslHelper::FindCtxByServerName("Alpha.Names.Test").get(), alpha);

    // A site gone takes its names along; one another site lists stays, as
    // that site's.
    sites.erase(sites.begin() + 1);  // alpha
    // The table is now again, wild, top, pair. "alpha.names.test" falls back to again, which had
    // lost it to alpha, so a rebuild has to work from the full site lists and not from the names
    // that won last time.
    LibSslHelper::ServeContexts(sites);
    EXPECT_EQ(LibSslHelper::FindCtxByServerName("alpha.names.test").get(), again);
    EXPECT_EQ(LibSslHelper::FindCtxByServerName("www.alpha.names.test").get(), top);  // *.names.test
    sites.erase(sites.begin() + 2);  // top
    // What is left is again, wild, pair. With "*.names.test" gone, deeper names find nothing: pair
    // lists "names.test", which serves that exact name and not the names below it.
    LibSslHelper::ServeContexts(sites);
    EXPECT_EQ(LibSslHelper::FindCtxByServerName("www.alpha.names.test"), nullptr);
    EXPECT_EQ(LibSslHelper::FindCtxByServerName("x.y.names.test"), nullptr);
}

TEST(LibSslHelper, DefaultContextRules)
{
    ServedGuard guard;
    TempDir dir;
    Contexts contexts(MakeCert(dir, "qel-default"));
    SSL_CTX* first = contexts.Make();
    SSL_CTX* second = contexts.Make();
    SSL_CTX* star = contexts.Make();
    SSL_CTX* anyAll = contexts.Make();
    SSL_CTX* unnamed = contexts.Make();
    using Sites = std::vector<LibSslHelper::ServedCtx>;
    const LibSslHelper::ServedCtx firstSite{first, {"first.default.test"}};
    const LibSslHelper::ServedCtx secondSite{second, {"second.default.test", ""}};
    const LibSslHelper::ServedCtx starSite{star, {"star.default.test", "*"}};
    // "*.*" and, in the next site, an empty host list both mean every host, just as "*" does.
    const LibSslHelper::ServedCtx anyAllSite{anyAll, {"*.*"}};
    const LibSslHelper::ServedCtx unnamedSite{unnamed, {}};
    // The default is the last site that serves every host or, if there is none, the first site of
    // the table. With {first, star, second} star wins although it is not first, and with {star,
    // first, anyAll} the later of the two catch-alls wins.
    struct Case {
        const char* what;
        Sites sites;
        SSL_CTX* dflt;
    } cases[] = {
        {"no site", {}, nullptr},
        {"named sites only: the first", {firstSite, secondSite}, first},
        {"the first gone: the next", {secondSite}, second},
        {"a site for every host", {firstSite, starSite, secondSite}, star},
        {"two such sites: the later", {starSite, firstSite, anyAllSite}, anyAll},
        {"\"*.*\" alone", {firstSite, anyAllSite, secondSite}, anyAll},
        {"an empty host list", {firstSite, unnamedSite}, unnamed},
        {"the later of \"*\" and an empty list", {unnamedSite, starSite}, star},
    };
    for (const auto& c : cases) {
        // Replaces the table of the row before, so rows do not depend on each other and can be
        // reordered.
        LibSslHelper::ServeContexts(c.sites);
        EXPECT_EQ(LibSslHelper::DefaultCTX().get(), c.dflt) << c.what;
        // The default answers a hand-shake whose name no site lists.
        EXPECT_EQ(LibSslHelper::ChooseCtx("nobody.default.test", true, -1).Ctx.get(), c.dflt) << c.what;
        // The flag decides whether the default may stand in: with false, a name that no site lists
        // yields no context at all.
        EXPECT_EQ(LibSslHelper::ChooseCtx("nobody.default.test", false, -1).Ctx.get(), nullptr) << c.what;
    }
}

TEST(LibSslHelper, SettingsNotAppliedAreReturned)
{
    TempDir dir;
    auto cert = MakeCert(dir, "qel-warn");
    // Each text holds one thing that cannot be applied. CreateCTX still returns a context and
    // reports the problems, the protocol's first and the cipher list's second, which the indexes
    // below depend on.
    auto made = LibSslHelper::CreateCTX({cert.Cert}, {cert.Key}, "ssl3,tls1.2", "NO-SUCH-CIPHER");
    ASSERT_EQ(made.Warnings.size(), 2u);
    EXPECT_NE(made.Warnings[0].find("'ssl3'"), std::string::npos) << made.Warnings[0];
    EXPECT_NE(made.Warnings[1].find("NO-SUCH-CIPHER"), std::string::npos) << made.Warnings[1];
    // The usable token beside "ssl3" still counts, so TLS 1.2 stays open and the client below,
    // held to TLS 1.2, can connect.
    EXPECT_EQ(SSL_CTX_get_options(made.Ctx.get()) & kProtocolBits, 0x56000000u);
    EXPECT_NE(SSL_CTX_get_options(made.Ctx.get()) & SSL_OP_CIPHER_SERVER_PREFERENCE, 0u);
    // The context keeps a usable list.
    auto clientCtx = NewClientCtx(Versions::TLS1_2);
    auto client = NewMemSession(clientCtx.get(), false);
    auto server = NewMemSession(made.Ctx.get(), true);
    EXPECT_TRUE(HandShake(client, server));
    // A cipher list that OpenSSL rejects leaves an entry in the thread's error queue. Left there,
    // it could make a later SSL_get_error on an unrelated session report a failure, so it must be
    // gone by now.
    EXPECT_EQ(ERR_peek_error(), 0u);
}

TEST(LibSslHelper, SessionIdsStartWithPrefix)
{
    TempDir dir;
    auto cert = MakeCert(dir, "qel-sid");
    auto made = LibSslHelper::CreateCTX({cert.Cert}, {cert.Key}, "", "");
    SslPtr ssl(SSL_new(made.Ctx.get()));
    // 32 bytes is the longest session id TLS allows. The 3-byte buffer is shorter than the 4-byte
    // prefix, so it tests that the prefix is cut to "QEL" and not written past the end.
    unsigned char a[32], b[32], shortId[3];
    // Goes in as the room available and comes out as the length used; the second call starts from
    // the value the first one left.
    unsigned int len = sizeof a;
    ASSERT_EQ(LibSslHelper::Generate_Session_Id(ssl.get(), a, &len), 1);
    ASSERT_EQ(LibSslHelper::Generate_Session_Id(ssl.get(), b, &len), 1);
    EXPECT_EQ(len, 32u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(a), 4), "QEL_");
    // The prefix is the same in both, so the remaining 28 bytes must differ. Equal ids would make
    // two sessions collide in the cache.
    EXPECT_NE(std::memcmp(a, b, sizeof a), 0);
    unsigned int shortLen = sizeof shortId;
    ASSERT_EQ(LibSslHelper::Generate_Session_Id(ssl.get(), shortId, &shortLen), 1);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(shortId), 3), "QEL");

    // A TLS 1.2 session made by OpenSSL carries such an id (tickets would
    // take the place of the id).
    auto clientCtx = NewClientCtx(Versions::TLS1_2);
    SSL_CTX_set_options(clientCtx.get(), SSL_OP_NO_TICKET);
    auto client = NewMemSession(clientCtx.get(), false);
    auto server = NewMemSession(made.Ctx.get(), true);
    ASSERT_TRUE(HandShake(client, server));
    unsigned int idLen = 0;
    // Read on the client, so it is the id that really crossed the connection. Both the session and
    // the id bytes are borrowed from the client's SSL object and must not be freed.
    const unsigned char* id = SSL_SESSION_get_id(SSL_get_session(client.Ssl.get()), &idLen);
    ASSERT_EQ(idLen, 32u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(id), 4), "QEL_");
}

// A certificate file that holds the leaf and the CA that issued it: the
// hand-shake sends both, a file with the leaf alone sends it alone. The
// chain is built when the context is made, not in every hand-shake.
TEST(LibSslHelper, ChainOfTheCertificateFileIsBuiltOnceAndSent)
{
    TempDir dir;
    const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    // Makes a self-signed CA, then a leaf key and request, and lets the CA sign the request.
    // full.pem has the leaf first, since the first certificate of the file is the one that must
    // match leaf.key. The steps are joined with &&, so the status tells whether all of them
    // worked.
    auto made = RunShell("cd " + dir.File("") + " && openssl req -x509" + ec +
                         " -days 2 -subj /CN=chain-ca -addext basicConstraints=critical,CA:TRUE"
                         " -keyout ca.key -out ca.pem && openssl req" + ec +
                         " -subj /CN=chain-leaf -keyout leaf.key -out leaf.csr && openssl x509 -req -in leaf.csr"
                         " -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -out leaf.pem && cat leaf.pem ca.pem > full.pem");
    ASSERT_EQ(made.Status, 0) << made.Output;
    struct Case {
        const char* file;
        const char* name;
        std::vector<std::string> sent;
    } cases[] = {
        {"full.pem", "full.chain.test", {"chain-leaf", "chain-ca"}},
        {"leaf.pem", "leaf.chain.test", {"chain-leaf"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        auto made = LibSslHelper::CreateCTX({dir.File(c.file)}, {dir.File("leaf.key")}, "", "");
        SSL_CTX* ctx = made.Ctx.get();
        STACK_OF(X509)* built = nullptr;
        ASSERT_EQ(SSL_CTX_get0_chain_certs(ctx, &built), 1);
        // The pointer is borrowed. Null means that no chain was set, in which case OpenSSL would
        // look for issuers again in each hand-shake. A chain that was built but is empty is not
        // null, so the file with the leaf alone has to pass as well.
        EXPECT_NE(built, nullptr) << "no chain built with the context";
        auto clientCtx = NewClientCtx();
        auto client = NewMemSession(clientCtx.get(), false);
        auto server = NewMemSession(ctx, true);
        ASSERT_TRUE(HandShake(client, server));
        std::vector<std::string> sent;
        // Has to be asked on the client: there the list starts with the server's own certificate,
        // while a server's view of its peer leaves the peer's certificate out.
        STACK_OF(X509)* chain = SSL_get_peer_cert_chain(client.Ssl.get());
        for (int i = 0; chain != nullptr && i < sk_X509_num(chain); ++i) {
            char buf[256] = {};
            X509_NAME_get_text_by_NID(X509_get_subject_name(sk_X509_value(chain, i)), NID_commonName, buf, sizeof buf);
            sent.push_back(buf);
        }
        // Compares order as well as content: the leaf has to come before its issuer.
        EXPECT_EQ(sent, c.sent);
    }
}

TEST(LibSslHelper, ServerNameCallbackMovesOnlyToAlikeContexts)
{
    TempDir dir;
    auto one = MakeCert(dir, "qel-one");
    auto two = MakeCert(dir, "qel-two");
    auto three = MakeCert(dir, "qel-three");
    auto four = MakeCert(dir, "qel-four");
    ServedGuard guard;
    auto madeFirst = LibSslHelper::CreateCTX({one.Cert}, {one.Key}, "", "");
    // "tlsv1.2" gives the same option bits as no protocol text, so this context counts as alike
    // although its settings are spelled differently.
    auto madeAlike = LibSslHelper::CreateCTX({two.Cert}, {two.Key}, "tlsv1.2", "");
    auto madeThree = LibSslHelper::CreateCTX({three.Cert}, {three.Key}, "tls1.3", "");
    // Has the protocol options of the first context, so only its cipher list can cause the
    // refusal.
    auto madeFour = LibSslHelper::CreateCTX({four.Cert}, {four.Key}, "", "ECDHE-ECDSA-AES128-GCM-SHA256");
    SSL_CTX* first = madeFirst.Ctx.get();
    SSL_CTX* alike = madeAlike.Ctx.get();
    const std::vector<LibSslHelper::ServedCtx> sites = {
        {first, {"one.cb.test"}},
        {alike, {"two.cb.test"}},
        {madeThree.Ctx.get(), {"three.cb.test"}},
        {madeFour.Ctx.get(), {"four.cb.test"}},
    };
    LibSslHelper::ServeContexts(sites);
    // Each session starts on the first context. The callback can swap the certificate during the
    // hand-shake, but a site with other protocol options or ciphers is refused, not served with
    // settings that are not its own. Without a name, or with one no site lists, the session stays
    // on the first context.
    struct Case {
        const char* sni;
        bool works;
        const char* cn;
        SSL_CTX* ctx;
    } cases[] = {
        {nullptr, true, "qel-one", first},
        {"one.cb.test", true, "qel-one", first},
        {"TWO.Cb.test", true, "qel-two", alike},
        {"nobody.cb.test", true, "qel-one", first},
        {"three.cb.test", false, "", nullptr},  // other protocol options
        {"four.cb.test", false, "", nullptr},   // other cipher list
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sni ? c.sni : "(none)");
        auto clientCtx = NewClientCtx();
        auto client = NewMemSession(clientCtx.get(), false);
        if (c.sni)
            QelCommon::LibSslApis::SSL_set_tlsext_host_name(client.Ssl.get(), c.sni);
        auto server = NewMemSession(first, true);
        ASSERT_EQ(HandShake(client, server), c.works);
        // Stands before the continue so that refused rows are covered too: their errors would
        // otherwise still be queued when the next row's sessions run.
        ERR_clear_error();
        if (!c.works)
            continue;
        EXPECT_EQ(PeerCommonName(client.Ssl.get()), c.cn);
        EXPECT_EQ(SSL_get_SSL_CTX(server.Ssl.get()), c.ctx);
        // Moving a session to another context does not carry over that context's options, so they
        // agree only because the callback demanded equal ones beforehand.
        EXPECT_EQ(SSL_get_options(server.Ssl.get()), SSL_CTX_get_options(c.ctx));
        // The name comes back as the client sent it: "TWO.Cb.test" keeps its capitals here
        // although the lookup ignores case.
        EXPECT_EQ(LibSslHelper::GetServerName(server.Ssl.get()).value_or("(none)"), c.sni ? c.sni : "(none)");
    }
}

// Clients that lead with an X25519 key share get it at once, without a
// retry for prime256v1; prime256v1 stays the server's first choice where
// the server chooses (TLS 1.2).
TEST(LibSslHelper, KeyExchangeTakesX25519AndKeepsPrime256v1First)
{
    TempDir dir;
    auto cert = MakeCert(dir, "qel-groups");
    auto made = LibSslHelper::CreateCTX({cert.Cert}, {cert.Key}, "", "");
    SSL_CTX* ctx = made.Ctx.get();
    // The two rows with "X25519:P-256" offer the same groups and differ only in version: TLS 1.3
    // takes the client's leading share, X25519, while TLS 1.2 takes the server's first choice,
    // prime256v1. X448 shows that a group outside the server's list ends the hand-shake.
    struct Case {
        const char* groups;
        Versions version;
        int nid;  // 0: no hand-shake
    } cases[] = {
        {"X25519", Versions::ZERO, NID_X25519},
        {"X25519:P-256", Versions::ZERO, NID_X25519},
        {"P-256", Versions::ZERO, NID_X9_62_prime256v1},
        {"X25519:P-256", Versions::TLS1_2, NID_X9_62_prime256v1},
        {"X448", Versions::ZERO, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.groups) + (c.version == Versions::TLS1_2 ? " TLS 1.2" : " TLS 1.3"));
        auto clientCtx = NewClientCtx(c.version);
        auto client = NewMemSession(clientCtx.get(), false);
        // Set on the session, before the hand-shake, because the list decides which key share the
        // first message carries.
        ASSERT_EQ(SSL_set1_groups_list(client.Ssl.get(), c.groups), 1);
        auto server = NewMemSession(ctx, true);
        ASSERT_EQ(HandShake(client, server), c.nid != 0);
        ERR_clear_error();
        if (c.nid != 0) {
            EXPECT_EQ(SSL_get_negotiated_group(server.Ssl.get()), c.nid);
        }
    }
}

// With loop copies, a session is made on the site's context and moved to
// the copy of its loop, as the acceptor does: the server name moves it to
// the named site's copy of the same loop, and a session from one loop
// resumes on another (TLS 1.3 ticket, TLS 1.2 session id).
TEST(LibSslHelper, LoopCopiesFollowTheServerNameAndShareSessions)
{
    // Two loops make 0 and 1 the valid numbers. The checks below use -1 and 2 as the nearest
    // values outside, for which ForLoop returns the site's own context.
    LibSslHelper::UseLoopContexts(2);
    TempDir dir;
    auto one = MakeCert(dir, "qel-copy-one");
    auto two = MakeCert(dir, "qel-copy-two");
    ServedGuard guard;
    auto madeFirst = LibSslHelper::CreateCTX({one.Cert}, {one.Key}, "", "");
    auto madeSecond = LibSslHelper::CreateCTX({two.Cert}, {two.Key}, "", "");
    SSL_CTX* first = madeFirst.Ctx.get();
    SSL_CTX* second = madeSecond.Ctx.get();
    const std::vector<LibSslHelper::ServedCtx> sites = {{first, {"one.copies.test"}}, {second, {"two.copies.test"}}};
    LibSslHelper::ServeContexts(sites);
    for (SSL_CTX* ctx : {first, second}) {
        EXPECT_NE(LibSslHelper::ForLoop(ctx, 0), ctx);
        EXPECT_NE(LibSslHelper::ForLoop(ctx, 1), ctx);
        EXPECT_NE(LibSslHelper::ForLoop(ctx, 0), LibSslHelper::ForLoop(ctx, 1));
        EXPECT_EQ(LibSslHelper::ForLoop(ctx, -1), ctx);
        EXPECT_EQ(LibSslHelper::ForLoop(ctx, 2), ctx);
        EXPECT_EQ(CertCommonName(LibSslHelper::ForLoop(ctx, 1)), CertCommonName(ctx));
    }
    // Mirrors the two steps of a real connection: create on the site's context, then switch to the
    // copy. It uses EXPECT because ASSERT returns without a value and would not compile in a
    // lambda that returns a session.
    auto onLoop = [](SSL_CTX* ctx, int loop) {
        MemSession server = NewMemSession(ctx, true);
        EXPECT_NE(SSL_set_SSL_CTX(server.Ssl.get(), LibSslHelper::ForLoop(ctx, loop)), nullptr);
        return server;
    };

    struct Case {
        const char* sni;
        SSL_CTX* site;
        const char* cn;
    } names[] = {{nullptr, first, "qel-copy-one"}, {"one.copies.test", first, "qel-copy-one"},
                 {"two.copies.test", second, "qel-copy-two"}};
    for (const auto& c : names) {
        SCOPED_TRACE(c.sni ? c.sni : "(none)");
        auto clientCtx = NewClientCtx();
        auto client = NewMemSession(clientCtx.get(), false);
        if (c.sni)
            QelCommon::LibSslApis::SSL_set_tlsext_host_name(client.Ssl.get(), c.sni);
        auto server = onLoop(first, 1);
        ASSERT_TRUE(HandShake(client, server));
        EXPECT_EQ(PeerCommonName(client.Ssl.get()), c.cn);
        // For "two.copies.test" the session goes from the first site's copy 1 to the second site's
        // copy 1. Landing on copy 0 or on the site's own context would give the same certificate,
        // so only this comparison notices it.
        EXPECT_EQ(SSL_get_SSL_CTX(server.Ssl.get()), LibSslHelper::ForLoop(c.site, 1));
    }

    for (Versions version : {Versions::ZERO, Versions::TLS1_2}) {
        SCOPED_TRACE(version == Versions::TLS1_2 ? "TLS 1.2 session id" : "TLS 1.3 ticket");
        auto clientCtx = NewClientCtx(version);
        // Without tickets the client can offer nothing but the session id, so resuming works only
        // if loop 1 finds a session that was stored on loop 0.
        if (version == Versions::TLS1_2)
            SSL_CTX_set_options(clientCtx.get(), SSL_OP_NO_TICKET);
        auto client = NewMemSession(clientCtx.get(), false);
        auto server = onLoop(first, 0);
        ASSERT_TRUE(HandShake(client, server));
        char byte;
        SSL_read(client.Ssl.get(), &byte, 1);  // takes the tickets that followed the hand-shake
        ERR_clear_error();
        // Must come after the read: in TLS 1.3 a session can be resumed only once its ticket has
        // arrived. The get1 call adds a reference, and SSL_set_session takes one of its own, so
        // ours is freed right after it.
        SSL_SESSION* session = SSL_get1_session(client.Ssl.get());
        ASSERT_NE(session, nullptr);
        auto again = NewMemSession(clientCtx.get(), false);
        SSL_set_session(again.Ssl.get(), session);
        SSL_SESSION_free(session);
        auto otherLoop = onLoop(first, 1);
        ASSERT_TRUE(HandShake(again, otherLoop));
        // A full hand-shake would also have succeeded above, so this is the check that proves the
        // session was shared.
        EXPECT_TRUE(SSL_session_reused(otherLoop.Ssl.get()));
    }
}

TEST(LibSslApis, MacroOperations)
{
    namespace Api = QelCommon::LibSslApis;
    EXPECT_EQ(Api::SslErrorName(2), "SSL_ERROR_WANT_READ");
    EXPECT_EQ(Api::SslErrorName(8), "SSL_ERROR_WANT_ACCEPT");
    // Codes without a name in the helper come back as their decimal digits, negative ones
    // included, so a log line still shows the value.
    EXPECT_EQ(Api::SslErrorName(9), "9");
    EXPECT_EQ(Api::SslErrorName(-1), "-1");
    EXPECT_THROW(Api::BIO_pending(nullptr), std::invalid_argument);
    EXPECT_THROW(Api::BIO_flush(nullptr), std::invalid_argument);

    QelCommon::BioPtr bio(BIO_new(BIO_s_mem()));
    Api::BIO_set_mem_eof_return(bio.get(), -1);
    EXPECT_EQ(BIO_write(bio.get(), "abc", 3), 3);
    EXPECT_EQ(Api::BIO_pending(bio.get()), 3);
    char buf[8];
    EXPECT_EQ(BIO_read(bio.get(), buf, sizeof buf), 3);
    EXPECT_EQ(BIO_read(bio.get(), buf, sizeof buf), -1);  // empty: retry, not end of file
    EXPECT_TRUE(Api::BIO_should_retry(bio.get()));
    // The empty read left the read and retry flags set. Setting the write flags only adds bits, so
    // without this step the final comparison would also see the read flag.
    Api::BIO_clear_retry_flags(bio.get());
    EXPECT_EQ(Api::BIO_get_retry_flags(bio.get()), 0);
    Api::BIO_set_retry_write(bio.get());
    EXPECT_EQ(Api::BIO_get_retry_flags(bio.get()), BIO_FLAGS_WRITE | BIO_FLAGS_SHOULD_RETRY);
}
