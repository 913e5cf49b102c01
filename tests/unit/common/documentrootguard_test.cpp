/*
 * Builds an installation tree in a temporary directory and checks which folders may serve as a
 * document root. Guard::Of derives the guarded folders from the installation root with its
 * qel.conf and site files, so the tree is complete before that call. Guard::Judge then measures
 * each candidate against that set and reports whether the path resolved and, if it is refused,
 * why.
 */
#include "common/DocumentRootGuard.h"
#include "TlsTestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;
namespace Guard = QelCommon::DocumentRootGuard;

namespace {

void Write(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

}  // namespace

TEST(DocumentRootGuard, RootsOverGuardedFoldersAreRefused)
{
    QelTlsTest::TempDir dir;
    const std::string q = dir.File("q") + "/";
    // Nested names create their parents as well, so www and certs exist without being listed.
    for (const char* sub : {"siteconf", "www/a", "certs/sub", "keys", "logs/x", "sitelogs", "outside"})
        fs::create_directories(q + sub);
    fs::create_directories(dir.File("elsewhere"));
    fs::create_directories(dir.File("plain"));
    Write(q + "qel.conf", "SiteConfigDir = siteconf\nsitelogdir = sitelogs\n");
    // Relative names count from the installation root, not from the site folder: certs/a.crt
    // guards certs below q. The certificate and key files are never created, so their configured
    // names are enough.
    Write(q + "siteconf/a", "port = 8080\nssl = {certificate=certs/a.crt; certificatekey = keys/a.key}\n");
    Write(q + "siteconf/b", "port = 8081\nssl.certificate = " + dir.File("elsewhere") + "/b.crt\n");
    // Not a site file: the listing leaves it out, so its folder stays free.
    Write(q + "siteconf/a~", "ssl.certificate = " + dir.File("plain") + "/c.crt\n");
    fs::create_directory_symlink(q, q + "www/up");
    // A key in the installation root itself, named through a link to it:
    // the root's own rule stands, and www below it stays allowed.
    fs::create_directory_symlink(q, dir.File("qlink"));
    Write(q + "siteconf/c", "ssl.certificatekey = " + dir.File("qlink") + "/c.key\n");
    // Judging follows links: outside/link is refused as the certs folder, although outside itself
    // is allowed.
    fs::create_directory_symlink(q + "certs", q + "outside/link");

    const auto guarded = Guard::Of(q);
    struct Case {
        std::string root;
        // Otherwise a fragment that the refusal text must contain, so rows can check just the
        // telling part of a message.
        std::string refusal;  // empty: allowed
    } cases[] = {
        {q, "is the installation root"},
        {q + "./", "is the installation root"},
        {q + "www/..", "is the installation root"},
        {q + "www/up", "is the installation root"},
        {"/", "holds the installation root"},
        {dir.File(""), "holds the installation root"},
        {q + "www", ""},
        {q + "www/a/", ""},
        {dir.File("plain"), ""},
        {q + "siteconf", "is the site folder"},
        {q + "logs", "is the log folder"},
        {q + "logs/x", "lies inside the log folder"},
        {q + "sitelogs", "is the log folder " + q + "sitelogs/"},
        {q + "certs", "is the folder " + q + "certs/ of the certificate or key file " + q + "certs/a.crt"},
        {q + "certs/sub", "lies inside the folder"},
        {q + "keys", "is the folder"},
        {q + "outside/link", "is the folder"},
        {q + "outside", ""},
        {dir.File("elsewhere"), "is the folder"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.root);
        const auto verdict = Guard::Judge(c.root, guarded);
        // A refused root still counts as resolved; Resolved is false for a path that does not
        // exist, as in the last check.
        EXPECT_TRUE(verdict.Resolved);
        if (c.refusal.empty())
            EXPECT_EQ(verdict.Refusal, "");
        else
            EXPECT_NE(verdict.Refusal.find(c.refusal), std::string::npos) << verdict.Refusal;
    }
    EXPECT_FALSE(Guard::Judge(q + "nosuch", guarded).Resolved);
}
