// The server-name table follows the table of loaded sites: whatever the
// host pool publishes (a load, a reload in place, an unload, a clear), the
// hand-shake finds the certificate of the site that answers the name.
#include "unit/httpd/SiteFixture.h"
#include "unit/common/TlsTestSupport.h"

#include "common/LibSslHelper.h"
#include "httpd/sites/HttpdHostPool.h"

#include <gtest/gtest.h>

using namespace QelHttpd;
using QelCommon::LibSslHelper;

namespace {

struct PoolGuard {
    PoolGuard() { HttpdHostPool::Clear(); }
    ~PoolGuard() { HttpdHostPool::Clear(); }
};

std::string CommonName(const QelCommon::SslCtxPtr& ctx)
{
    if (!ctx)
        return "(none)";
    X509* cert = SSL_CTX_get0_certificate(ctx.get());
    char buf[256] = {};
    X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, buf, sizeof buf);
    return buf;
}

}  // namespace

TEST(HttpdHostPoolTls, TheServerNameTableFollowsTheSites)
{
    PoolGuard guard;
    TempDir dir;
    QelTlsTest::TempDir certs;
    auto site = [&](const std::string& name, const std::string& cn, const std::string& hosts) {
        auto cert = QelTlsTest::MakeCert(certs, cn);
        return MakeSite(dir, name, "port=443\nusehttps=yes\nhost=" + hosts + "\nssl.certificate=" + cert.Cert +
                                       "\nssl.certificatekey=" + cert.Key);
    };
    auto byName = [](const char* name) { return CommonName(LibSslHelper::FindCtxByServerName(name)); };
    auto byDefault = [] { return CommonName(LibSslHelper::DefaultCTX()); };

    // A site that never enters the pool serves nothing.
    auto ghost = site("ghost", "qel-ghost", "ghost.pool.test");
    EXPECT_EQ(byName("ghost.pool.test"), "(none)");
    EXPECT_EQ(byDefault(), "(none)");

    HttpdHostPool::AddHost(site("def", "qel-def", "*"));
    HttpdHostPool::AddHost(site("a", "qel-a", "a.pool.test"));
    HttpdHostPool::AddHost(site("b", "qel-b", "b.pool.test, a.pool.test"));
    EXPECT_EQ(byName("a.pool.test"), "qel-b");  // b is later in the table
    EXPECT_EQ(byName("b.pool.test"), "qel-b");
    EXPECT_EQ(byDefault(), "qel-def");

    // A reload keeps a's place: b still answers a.pool.test.
    HttpdHostPool::Replace(site("a", "qel-a2", "a.pool.test, only.pool.test"));
    EXPECT_EQ(byName("a.pool.test"), "qel-b");
    EXPECT_EQ(byName("only.pool.test"), "qel-a2");

    HttpdHostPool::Remove("b");
    EXPECT_EQ(byName("a.pool.test"), "qel-a2");
    EXPECT_EQ(byName("b.pool.test"), "(none)");

    // Without a site for every host, the earliest-loaded one is the default.
    HttpdHostPool::AddHost(site("c", "qel-c", "c.pool.test"));
    HttpdHostPool::Remove("def");
    EXPECT_EQ(byDefault(), "qel-a2");

    // A reload that drops a name takes it out.
    HttpdHostPool::Replace(site("a", "qel-a3", "a.pool.test"));
    EXPECT_EQ(byName("only.pool.test"), "(none)");
    EXPECT_EQ(byName("a.pool.test"), "qel-a3");

    HttpdHostPool::Clear();
    EXPECT_EQ(byName("a.pool.test"), "(none)");
    EXPECT_EQ(byDefault(), "(none)");
}
