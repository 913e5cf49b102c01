// QelConfig: the library's typed view of the main configuration file
// qel.conf in the installation root, read once on first use with line rules
// of its own ('#' comments anywhere, a trailing backslash joins the next
// line, no braces). The programs read their own keys through ConfigHandler.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace QelCommon {

struct QelConfigSettings {
    std::string RootPath;  // the installation root, ends with '/'
    std::string LogPath;
    std::string SiteConfigPath;
    int Httpd_ProcessorCount = 1;
    int Httpd_MaxMemoryUsageMB = 0;
    int Httpd_MaxCpuTimeSeconds = 0;
    int Httpd_MaxConnPerIp = 0;
    std::string PhpCgi_Path;
    int PhpCgi_Workers = 0;
    std::string SSL_CertFilePath;
    std::string SSL_KeyFilePath;
    std::vector<std::string> SSL_TlsVersions{"TLSv1.1", "TLSv1.2", "TLSv1.3"};
    std::vector<std::string> SSL_CipherSuites{
        "TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384", "TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384",
        "TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256", "TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256"};
};

class QelConfig {
public:
    // Process-wide settings, loaded on first use from the installation root.
    // When that load failed (no root, or qel.conf unreadable) every call
    // throws the same std::invalid_argument.
    static std::string RootPath();
    static std::string LogPath();
    static void SetLogPath(std::string value);
    static std::string SiteConfigPath();
    static void SetSiteConfigPath(std::string value);
    static int Httpd_ProcessorCount();
    static void SetHttpd_ProcessorCount(int value);
    static int Httpd_MaxMemoryUsageMB();
    static void SetHttpd_MaxMemoryUsageMB(int value);
    static int Httpd_MaxCpuTimeSeconds();
    static void SetHttpd_MaxCpuTimeSeconds(int value);
    static int Httpd_MaxConnPerIp();
    static void SetHttpd_MaxConnPerIp(int value);
    static std::string PhpCgi_Path();
    static void SetPhpCgi_Path(std::string value);
    static int PhpCgi_Workers();
    static void SetPhpCgi_Workers(int value);
    static std::string SSL_CertFilePath();
    static void SetSSL_CertFilePath(std::string value);
    static std::string SSL_KeyFilePath();
    static void SetSSL_KeyFilePath(std::string value);
    static std::vector<std::string> SSL_TlsVersions();
    static void SetSSL_TlsVersions(std::vector<std::string> value);
    static std::vector<std::string> SSL_CipherSuites();
    static void SetSSL_CipherSuites(std::vector<std::string> value);

    // The loading itself, for any root: what the process-wide settings are
    // made from. Throws std::invalid_argument for an absent or empty root
    // or an unreadable qel.conf.
    static QelConfigSettings Load(const std::optional<std::string>& root);
    // The keys this reader knows, lower case.
    static std::vector<std::string_view> KeyNames();

    // The logical lines of a file: trimmed, comments cut, blank lines
    // skipped, backslash continuations joined. Throws when unreadable.
    static std::vector<std::string> ReadConfigLines(const std::string& configFilePath);
    static std::string TrimConfigValue(std::string_view value);
    // The path rule against the process-wide root, or against a given one.
    static std::string ParsePath(std::string_view path);
    static std::string ParsePath(std::string_view path, const std::string& root);
};

}  // namespace QelCommon
