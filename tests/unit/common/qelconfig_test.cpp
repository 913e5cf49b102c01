/*
 * Writes small configuration texts into a temporary root and checks the settings that
 * QelConfig::Load makes of them, then checks the path and trimming helpers on their own. The
 * fixture owns the directory: SetUp builds it, LoadText puts a qel.conf into it and loads it,
 * TearDown removes it. The rules for keys and values sit in one table whose rows pair a file text
 * with a check of the resulting settings. The last test reads the process-wide settings, which
 * come from the real installation root, so it needs no fixture.
 */
#include "common/QelConfig.h"
#include "common/QelFuncs.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <unistd.h>

using QelCommon::QelConfig;
using QelCommon::QelConfigSettings;
namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

namespace {

class QelConfigFile : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The process id keeps test processes that run at the same time apart; remove_all clears
        // what an interrupted run with the same id may have left.
        dir_ = fs::temp_directory_path() / ("qel_config_" + std::to_string(::getpid()));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        root_ = dir_.string() + "/";
    }
    void TearDown() override { fs::remove_all(dir_); }

    QelConfigSettings LoadText(std::string_view text)
    {
        // The stream is a temporary that is flushed and closed at the end of this statement,
        // before Load opens the file. Binary mode and the explicit size let byte order marks, lone
        // CRs and NUL bytes through unchanged.
        std::ofstream(dir_ / "qel.conf", std::ios::binary).write(text.data(), static_cast<std::streamsize>(text.size()));
        return QelConfig::Load(root_);
    }

    fs::path dir_;
    std::string root_;
};

}  // namespace

TEST_F(QelConfigFile, LinesAndValueRules)
{
    using Check = std::function<void(const QelConfigSettings&)>;
    // A refused number leaves the default standing, so those rows expect 1; of two lines for one
    // key the later wins. A backslash at the line end joins the next line, and the blanks around
    // the joint are dropped. The UTF-16 row passes its size because the text holds NULs: 2 bytes
    // of mark plus 9 characters of 2 bytes make 20.
    struct Case { std::string file; Check check; } cases[] = {
        {"logdir = /var/log/x # comment", [](auto& s) { EXPECT_EQ(s.LogPath, "/var/log/x"); EXPECT_EQ(s.SiteConfigPath, ""); }},
        {"LogDir=logs", [&](auto& s) { EXPECT_EQ(s.LogPath, root_ + "logs"); }},
        {"SiteLogDir = ./a\\b\n", [&](auto& s) { EXPECT_EQ(s.LogPath, root_ + "a/b"); }},
        // '=' before position 6 or a short key: ignored
        {"logd=/x\nlog  =/y\n a =/z", [](auto& s) { EXPECT_EQ(s.LogPath, ""); }},
        {"logdir=", [](auto& s) { EXPECT_EQ(s.LogPath, ""); }},
        {"logdir = # only a comment", [](auto& s) { EXPECT_EQ(s.LogPath, ""); }},
        {"unknown.key = 5\nhttpd.processes = four", [](auto& s) { EXPECT_EQ(s.Httpd_ProcessorCount, 1); }},
        {"httpd.processes = +7", [](auto& s) { EXPECT_EQ(s.Httpd_ProcessorCount, 7); }},
        {"httpd.processes = -3", [](auto& s) { EXPECT_EQ(s.Httpd_ProcessorCount, -3); }},
        {"httpd.processes = 99999999999\nhttpd.processes = +-2", [](auto& s) { EXPECT_EQ(s.Httpd_ProcessorCount, 1); }},
        {"httpd.processes = 2\nHTTPD.PROCESSES = 5", [](auto& s) { EXPECT_EQ(s.Httpd_ProcessorCount, 5); }},
        {"httpd.maxtotalmemory=512\nhttpd.maxcputimeseconds=60\nhttpd.maxconnperip=9\nphpfcginumber=3",
         [](auto& s) {
             EXPECT_EQ(s.Httpd_MaxMemoryUsageMB, 512);
             EXPECT_EQ(s.Httpd_MaxCpuTimeSeconds, 60);
             EXPECT_EQ(s.Httpd_MaxConnPerIp, 9);
             EXPECT_EQ(s.PhpCgi_Workers, 3);
         }},
        {"phpcgipath = php-cgi", [](auto& s) { EXPECT_EQ(s.PhpCgi_Path, "php-cgi"); }},  // unchanged, not a path
        {"certificatefile = ~/cert.pem\nssl.keyfilepath=/k.pem",
         [&](auto& s) { EXPECT_EQ(s.SSL_CertFilePath, root_ + "cert.pem"); EXPECT_EQ(s.SSL_KeyFilePath, "/k.pem"); }},
        {"ssl.tlsversions = TLSv1.2 tls1", [](auto& s) { EXPECT_EQ(s.SSL_TlsVersions, Strings{"TLSv1.2"}); }},
        {"ssl_tls_version = TLSv1.2, TLSv1.3", [](auto& s) { EXPECT_EQ(s.SSL_TlsVersions, (Strings{"TLSv1.2", "TLSv1.3"})); }},
        {"ssl.tlsversion = tls", [](auto& s) { EXPECT_TRUE(s.SSL_TlsVersions.empty()); }},
        {"ssl.ciphers = ECDHE-RSA-AES128-GCM-SHA256,!aNULL,ab,!a",
         [](auto& s) { EXPECT_EQ(s.SSL_CipherSuites, (Strings{"ECDHE-RSA-AES128-GCM-SHA256", "!aNULL"})); }},
        {"ssl_ciphers = short", [](auto& s) { EXPECT_TRUE(s.SSL_CipherSuites.empty()); }},
        // continuations
        {"phpcgi.path = /usr/bin/ \\\n   php-cgi  # c", [](auto& s) { EXPECT_EQ(s.PhpCgi_Path, "/usr/bin/php-cgi"); }},
        {"siteconfdir = /con\\\nf\\\nig\nhttpd.processes=4",
         [](auto& s) { EXPECT_EQ(s.SiteConfigPath, "/config"); EXPECT_EQ(s.Httpd_ProcessorCount, 4); }},
        {"phpcgi.path = /x \\\n# comment\nhttpd.processes=4",
         [](auto& s) { EXPECT_EQ(s.PhpCgi_Path, "/x"); EXPECT_EQ(s.Httpd_ProcessorCount, 4); }},
        {"phpcgi.path = /x\\\n\nhttpd.processes=4", [](auto& s) { EXPECT_EQ(s.PhpCgi_Path, "/x"); EXPECT_EQ(s.Httpd_ProcessorCount, 4); }},
        {"phpcgi.path = /x\\", [](auto& s) { EXPECT_EQ(s.PhpCgi_Path, "/x"); }},
        // encodings and line ends
        {"\xEF\xBB\xBFlogdir=/bom\r\nhttpd.processes=3\rphpcgipath=p",
         [](auto& s) { EXPECT_EQ(s.LogPath, "/bom"); EXPECT_EQ(s.Httpd_ProcessorCount, 3); EXPECT_EQ(s.PhpCgi_Path, "p"); }},
        {std::string("\xFF\xFEl\0o\0g\0d\0i\0r\0=\0/\0u\0", 20), [](auto& s) { EXPECT_EQ(s.LogPath, "/u"); }},
        // an empty file: both directories stay empty, the lists keep their defaults
        {"", [](auto& s) {
             // An empty file still counts as a file. Were it absent, both directories would get
             // defaults under the root, as the next test shows.
             EXPECT_EQ(s.LogPath, "");
             EXPECT_EQ(s.SiteConfigPath, "");
             EXPECT_EQ(s.SSL_TlsVersions, (Strings{"TLSv1.1", "TLSv1.2", "TLSv1.3"}));
             EXPECT_EQ(s.SSL_CipherSuites.size(), 4u);
         }},
    };
    for (const auto& c : cases) {
        // The checks are shared lambdas whose messages do not say which row ran, so the trace adds
        // the file text to a failure.
        SCOPED_TRACE(c.file);
        QelConfigSettings s = LoadText(c.file);
        EXPECT_EQ(s.RootPath, root_);
        c.check(s);
    }
}

TEST_F(QelConfigFile, WithoutAFileTheDirectoriesDefaultUnderTheRoot)
{
    // SetUp leaves the directory without a qel.conf, and that alone is no error: Load falls back
    // to defaults.
    QelConfigSettings s = QelConfig::Load(root_);
    EXPECT_EQ(s.LogPath, root_ + "logs");
    EXPECT_EQ(s.SiteConfigPath, root_ + "siteconf");
    EXPECT_EQ(s.Httpd_ProcessorCount, 1);

    s = QelConfig::Load(dir_.string());  // a root without the trailing '/'
    EXPECT_EQ(s.LogPath, root_ + "logs");
}

TEST_F(QelConfigFile, AbsentRootOrUnreadableFileFails)
{
    EXPECT_THROW(QelConfig::Load(std::nullopt), std::invalid_argument);
    EXPECT_THROW(QelConfig::Load(std::string()), std::invalid_argument);
    fs::create_directory(dir_ / "qel.conf");  // exists but cannot be read as a file
    EXPECT_THROW(QelConfig::Load(root_), std::invalid_argument);
}

TEST(QelConfig, PathRule)
{
    // A leading "./", "../" or "~/" is dropped rather than resolved, so "../logs" stays below the
    // root as "/opt/qel/logs". Backslashes count as slashes, even at the front. When nothing is
    // left of the value, the result is empty and not the root.
    const std::string root = "/opt/qel/";
    struct Case { const char* value; std::string path; } cases[] = {
        {"./logs", root + "logs"}, {"../logs", root + "logs"}, {"~/logs", root + "logs"}, {"logs", root + "logs"},
        {" \tlogs ", root + "logs"}, {"/var/x", "/var/x"}, {"\\var\\x", "/var/x"}, {"a\\b", root + "a/b"},
        {".", ""}, {"..", ""}, {"~/", ""}, {"", ""}, {"  ", ""}, {".//x", root + "x"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(QelConfig::ParsePath(c.value, root), c.path) << '"' << c.value << '"';
}

TEST(QelConfig, TrimConfigValue)
{
    // The text is cut at the first '#', then blanks and tabs go from both ends. "//" starts no
    // comment.
    struct Case { const char* in; const char* out; } cases[] = {
        {"  a = b # c ", "a = b"}, {"#x", ""}, {"a#", "a"}, {"\t a\t", "a"}, {"a // b", "a // b"}, {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(QelConfig::TrimConfigValue(c.in), c.out) << c.in;
}

TEST(QelConfig, ProcessWideSettingsComeFromTheInstallationRoot)
{
    auto root = QelCommon::QelFuncs::GetQelRootPath();
    ASSERT_TRUE(root.has_value());
    EXPECT_EQ(QelConfig::RootPath(), *root);
    // Loading the same root by hand yields the value to expect, whatever qel.conf this machine
    // has.
    QelConfigSettings expected = QelConfig::Load(root);
    EXPECT_EQ(QelConfig::LogPath(), expected.LogPath);
    // The settings are shared by the whole process, so 17 stays in force for tests that run later
    // in it.
    QelConfig::SetHttpd_MaxConnPerIp(17);
    EXPECT_EQ(QelConfig::Httpd_MaxConnPerIp(), 17);
    EXPECT_EQ(QelConfig::ParsePath("x"), *root + "x");
}
