/*
 * Turns qel.conf into a QelConfigSettings and keeps one such result for the whole process. Load
 * reads the logical lines, splits each at its first '=', looks the lower-cased key up in kKeys and
 * runs the rule found there on the struct. Loaded runs Load once and remembers either the settings
 * or the exception; the getters and setters reach it through Get and Set, which share one mutex.
 * Setters change only the values in memory. Code that runs during Load must pass the root to
 * ParsePath itself, because the one-argument form goes back into Loaded.
 */
#include "common/QelConfig.h"

#include "common/QelFuncs.h"
#include "common/TextFile.h"

#include <charconv>
#include <exception>
#include <filesystem>
#include <mutex>
#include <stdexcept>

namespace QelCommon {

namespace {

constexpr std::string_view kBlanks = " \t";

// The result is a view into s, so it must not outlive the text behind it. A text of nothing but
// blanks gives an empty view.
std::string_view TrimBlanks(std::string_view s)
{
    size_t b = s.find_first_not_of(kBlanks);
    if (b == std::string_view::npos)
        return {};
    size_t e = s.find_last_not_of(kBlanks);
    return s.substr(b, e - b + 1);
}

std::string_view TrimEndBlanks(std::string_view s)
{
    size_t e = s.find_last_not_of(kBlanks);
    return e == std::string_view::npos ? std::string_view() : s.substr(0, e + 1);
}

std::string AsciiLower(std::string_view s)
{
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Decimal with surrounding white space and one sign; false when it does
// not parse (also on overflow).
bool ParseInteger(std::string_view s, int& out)
{
    // Line ends count as white space here, unlike in kBlanks. On every false return out keeps its
    // old value, which IntegerRule relies on to preserve defaults.
    size_t b = s.find_first_not_of(" \t\r\n\f\v");
    if (b == std::string_view::npos)
        return false;
    size_t e = s.find_last_not_of(" \t\r\n\f\v");
    s = s.substr(b, e - b + 1);
    bool negative = false;
    if (s.front() == '+' || s.front() == '-') {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    // Refuses a lone sign and a second sign, so "-" and "+-5" both fail before the digits are
    // read.
    if (s.empty() || s.front() < '0' || s.front() > '9')
        return false;
    unsigned long long magnitude = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude);
    // Digits must reach the end of the text; "12MB" stops at 'M' and is refused.
    if (ec != std::errc() || p != s.data() + s.size())
        return false;
    // The negative side reaches one further: "-2147483648" is accepted, "2147483648" is not.
    const unsigned long long limit = negative ? 2147483648ULL : 2147483647ULL;
    if (magnitude > limit)
        return false;
    // The sign is applied in 64 bits because the magnitude 2147483648 has no int form before it is
    // negated.
    const int value = negative ? static_cast<int>(-static_cast<long long>(magnitude)) : static_cast<int>(magnitude);
    out = value;
    return true;
}

// Each character of separators splits on its own, and empty parts are kept: "a,,b" gives "a", ""
// and "b". Callers filter by length, which also removes the empty ones.
std::vector<std::string> SplitKeep(std::string_view value, std::string_view separators)
{
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        size_t end = value.find_first_of(separators, start);
        parts.emplace_back(TrimBlanks(value.substr(start, end == std::string_view::npos ? end : end - start)));
        if (end == std::string_view::npos)
            return parts;
        start = end + 1;
    }
}

// Commas and spaces both split, so "TLSv1.2, TLSv1.3" yields an empty part in the middle. The
// length test drops it, along with names of five characters or fewer such as "TLSv1". When nothing
// passes, the list is empty and VersionsRule stores it in place of the default.
std::vector<std::string> VersionList(std::string_view value)
{
    std::vector<std::string> out;
    for (auto& part : SplitKeep(value, ", "))
        if (part.size() > 5)
            out.push_back(std::move(part));
    return out;
}

// Splits at commas only. A part stays when it is longer than 20 characters, as full suite names
// are, or when it is an entry starting with '!' of at least three characters.
std::vector<std::string> CipherList(std::string_view value)
{
    std::vector<std::string> out;
    for (auto& part : SplitKeep(value, ","))
        if (part.size() > 20 || (part.size() >= 3 && part.front() == '!'))
            out.push_back(std::move(part));
    return out;
}

// One setting's value rule, applied to the field it sets.
using Rule = void (*)(QelConfigSettings&, std::string_view);

// Reads s.RootPath, so Load has to fill the root before the first rule runs.
template <std::string QelConfigSettings::*Field>
void PathRule(QelConfigSettings& s, std::string_view v)
{
    s.*Field = QelConfig::ParsePath(v, s.RootPath);
}

// Stores the text as written; unlike PathRule it joins no root and leaves backslashes alone.
template <std::string QelConfigSettings::*Field>
void TextRule(QelConfigSettings& s, std::string_view v)
{
    s.*Field = std::string(v);
}

template <int QelConfigSettings::*Field>
void IntegerRule(QelConfigSettings& s, std::string_view v)
{
    ParseInteger(v, s.*Field);  // a value that does not parse changes nothing
}

template <std::vector<std::string> QelConfigSettings::*Field>
void VersionsRule(QelConfigSettings& s, std::string_view v)
{
    s.*Field = VersionList(v);
}

template <std::vector<std::string> QelConfigSettings::*Field>
void CiphersRule(QelConfigSettings& s, std::string_view v)
{
    s.*Field = CipherList(v);
}

using S = QelConfigSettings;
// Names must be lower case, since Load compares them with a lower-cased key, and at least six
// characters long, since Load skips shorter keys. Several names may set the same field; whichever
// line comes last in the configuration then wins.
const std::pair<std::string_view, Rule> kKeys[] = {
    {"logdir", &PathRule<&S::LogPath>},
    {"logpath", &PathRule<&S::LogPath>},
    {"sitelogdir", &PathRule<&S::LogPath>},
    {"siteconfigpath", &PathRule<&S::SiteConfigPath>},
    {"siteconfdir", &PathRule<&S::SiteConfigPath>},
    {"httpd.processes", &IntegerRule<&S::Httpd_ProcessorCount>},
    {"httpd.maxmemory", &IntegerRule<&S::Httpd_MaxMemoryUsageMB>},
    {"httpd.maxtotalmemory", &IntegerRule<&S::Httpd_MaxMemoryUsageMB>},
    {"httpd.maxcputime", &IntegerRule<&S::Httpd_MaxCpuTimeSeconds>},
    {"httpd.maxcputimeseconds", &IntegerRule<&S::Httpd_MaxCpuTimeSeconds>},
    {"httpd.maxconnperip", &IntegerRule<&S::Httpd_MaxConnPerIp>},
    {"phpcgi.path", &TextRule<&S::PhpCgi_Path>},
    {"phpcgipath", &TextRule<&S::PhpCgi_Path>},
    {"phpcgi.workers", &IntegerRule<&S::PhpCgi_Workers>},
    {"phpfcginumber", &IntegerRule<&S::PhpCgi_Workers>},
    {"ssl.certfilepath", &PathRule<&S::SSL_CertFilePath>},
    {"certificatefile", &PathRule<&S::SSL_CertFilePath>},
    {"ssl.keyfilepath", &PathRule<&S::SSL_KeyFilePath>},
    {"certificatekeyfile", &PathRule<&S::SSL_KeyFilePath>},
    {"ssl.tlsversions", &VersionsRule<&S::SSL_TlsVersions>},
    {"ssl.tlsversion", &VersionsRule<&S::SSL_TlsVersions>},
    {"ssl_tls_version", &VersionsRule<&S::SSL_TlsVersions>},
    {"ssl.ciphersuites", &CiphersRule<&S::SSL_CipherSuites>},
    {"ssl.ciphers", &CiphersRule<&S::SSL_CipherSuites>},
    {"ssl_ciphers", &CiphersRule<&S::SSL_CipherSuites>},
};

}  // namespace

// The views point at string literals and stay valid for the life of the program. Aliases of one
// field are listed separately, in table order.
std::vector<std::string_view> QelConfig::KeyNames()
{
    std::vector<std::string_view> names;
    for (const auto& [name, rule] : kKeys)
        names.push_back(name);
    return names;
}

namespace {

// The mutex guards settings. The failure pointer is written only inside the call_once of Loaded
// and read after it, so it needs no lock.
struct Process {
    std::mutex lock;
    QelConfigSettings settings;
    std::exception_ptr failure;
};

// The first caller loads while others wait in call_once. The process object is static, so the
// reference returned stays valid, but its settings may be touched only with the lock held.
Process& Loaded()
{
    static Process process;
    static std::once_flag once;
    std::call_once(once, [] {
        try {
            process.settings = QelConfig::Load(QelFuncs::GetQelRootPath());
        } catch (...) {
            // An exception leaving the lambda would keep the flag unset and make the next call
            // load again. Catching it here makes the first failure final, even if a root could be
            // found later.
            process.failure = std::current_exception();
        }
    });
    if (process.failure)
        std::rethrow_exception(process.failure);
    return process;
}

// Returns a copy made under the lock, so no caller holds a reference into settings that a setter
// may change.
template <class T>
T Get(T QelConfigSettings::*member)
{
    Process& p = Loaded();
    std::lock_guard lk(p.lock);
    return p.settings.*member;
}

template <class T>
void Set(T QelConfigSettings::*member, T value)
{
    // Loading comes first here too. A value set before any read is therefore not overwritten by a
    // later first load.
    Process& p = Loaded();
    std::lock_guard lk(p.lock);
    p.settings.*member = std::move(value);
}

}  // namespace

std::string QelConfig::TrimConfigValue(std::string_view value)
{
    value = TrimBlanks(value);
    // A '#' cuts wherever it stands, even inside a value: "a = b#c" becomes "a = b". A line that
    // starts with '#' becomes empty. The blanks left before the cut are then trimmed.
    size_t hash = value.find('#');
    if (hash != std::string_view::npos)
        value = TrimEndBlanks(value.substr(0, hash));
    return std::string(value);
}

// Comments are cut before the backslash is looked for, so a line may continue even with a comment
// after its backslash. Joined pieces get no space between them: "ciphers = A, \" followed by "  B"
// gives "ciphers = A,B".
std::vector<std::string> QelConfig::ReadConfigLines(const std::string& configFilePath)
{
    const std::vector<std::string> physical = TextFile::ReadAllLines(configFilePath);
    std::vector<std::string> logical;
    for (size_t i = 0; i < physical.size(); ++i) {
        std::string text = TrimConfigValue(physical[i]);
        if (text.empty())
            continue;
        // Loops because the appended line may itself end with a backslash. Removing the backslash
        // can leave the text empty, hence the test before back().
        while (!text.empty() && text.back() == '\\') {
            text = std::string(TrimEndBlanks(std::string_view(text).substr(0, text.size() - 1)));
            if (i + 1 >= physical.size())
                break;
            // Advancing i consumes the physical line, so the outer loop does not read it a second
            // time.
            std::string next = TrimConfigValue(physical[++i]);
            if (next.empty())
                break;  // a blank or comment line ends the value and is dropped
            text += next;
        }
        logical.push_back(std::move(text));
    }
    return logical;
}

// Absolute paths are kept and relative ones are put below root, which must end with '/' because
// the two are simply joined. Backslashes become slashes first, so the later tests need to know
// only one separator. An empty path stays empty and does not turn into the root.
std::string QelConfig::ParsePath(std::string_view path, const std::string& root)
{
    std::string p(TrimBlanks(path));
    if (p.empty())
        return p;
    for (char& c : p)
        if (c == '\\')
            c = '/';
    if (p.front() == '/')
        return p;
    if (p.front() == '.' || p.front() == '~') {
        // Skips the leading dots and tildes, then the slashes after them. For "~/logs" b goes from
        // 1 to 2, and "logs" is appended to root; "../logs" gives the same result.
        size_t b = p.find_first_not_of(".~");
        if (b != std::string::npos)
            b = p.find_first_not_of('/', b);
        if (b == std::string::npos)
            return "";  // nothing but dots, tildes and slashes
        p.erase(0, b);
    }
    return root + p;
}

// Fetches the process-wide root, so it may trigger the load and throws when that load failed.
std::string QelConfig::ParsePath(std::string_view path) { return ParsePath(path, RootPath()); }

QelConfigSettings QelConfig::Load(const std::optional<std::string>& root)
{
    if (!root || root->empty())
        throw std::invalid_argument("QelConfig: the installation root could not be found");
    QelConfigSettings s;
    s.RootPath = *root;
    // ParsePath and the file name below are appended directly, so the root needs its closing slash
    // before either is used.
    if (s.RootPath.back() != '/')
        s.RootPath += '/';

    const std::string file = s.RootPath + "qel.conf";
    std::error_code ec;
    // The error_code overload does not throw; a failed check gives false and is handled like an
    // absent file.
    if (!std::filesystem::exists(file, ec)) {
        // These two defaults belong to the case without a file. When qel.conf exists, both paths
        // stay empty unless it sets them.
        s.LogPath = s.RootPath + "logs";
        s.SiteConfigPath = s.RootPath + "siteconf";
        return s;
    }

    std::vector<std::string> lines;
    try {
        lines = ReadConfigLines(file);
    } catch (const std::exception& e) {
        // Read errors are turned into the one exception type that callers of the settings are
        // promised, with the file name and cause in the text.
        throw std::invalid_argument(std::string("QelConfig: cannot read ") + file + ": " + e.what());
    }
    for (const std::string& line : lines) {
        // Splitting at the first '=' lets the value contain more of them. An '=' before position 6
        // leaves no room for a known key; the shortest, "logdir", puts it exactly there.
        size_t eq = line.find('=');
        if (eq == std::string::npos || eq < 6)
            continue;
        std::string_view key = TrimBlanks(std::string_view(line).substr(0, eq));
        std::string_view value = TrimBlanks(std::string_view(line).substr(eq + 1));
        // The key is measured again because trimming may have shortened it. An empty value leaves
        // the default in place.
        if (key.size() < 6 || value.empty())
            continue;
        const std::string lower = AsciiLower(key);
        for (const auto& [name, rule] : kKeys)
            if (name == lower) {
                // Rules run in file order and overwrite the field, so a repeated key takes its
                // last value. Unknown keys match nothing and are ignored.
                rule(s, value);
                break;
            }
    }
    return s;
}

std::string QelConfig::RootPath() { return Get(&QelConfigSettings::RootPath); }
std::string QelConfig::LogPath() { return Get(&QelConfigSettings::LogPath); }
void QelConfig::SetLogPath(std::string v) { Set(&QelConfigSettings::LogPath, std::move(v)); }
std::string QelConfig::SiteConfigPath() { return Get(&QelConfigSettings::SiteConfigPath); }
void QelConfig::SetSiteConfigPath(std::string v) { Set(&QelConfigSettings::SiteConfigPath, std::move(v)); }
int QelConfig::Httpd_ProcessorCount() { return Get(&QelConfigSettings::Httpd_ProcessorCount); }
// Numbers are stored as given, with no range check, here and in the other integer setters.
void QelConfig::SetHttpd_ProcessorCount(int v) { Set(&QelConfigSettings::Httpd_ProcessorCount, v); }
int QelConfig::Httpd_MaxMemoryUsageMB() { return Get(&QelConfigSettings::Httpd_MaxMemoryUsageMB); }
void QelConfig::SetHttpd_MaxMemoryUsageMB(int v) { Set(&QelConfigSettings::Httpd_MaxMemoryUsageMB, v); }
int QelConfig::Httpd_MaxCpuTimeSeconds() { return Get(&QelConfigSettings::Httpd_MaxCpuTimeSeconds); }
void QelConfig::SetHttpd_MaxCpuTimeSeconds(int v) { Set(&QelConfigSettings::Httpd_MaxCpuTimeSeconds, v); }
int QelConfig::Httpd_MaxConnPerIp() { return Get(&QelConfigSettings::Httpd_MaxConnPerIp); }
void QelConfig::SetHttpd_MaxConnPerIp(int v) { Set(&QelConfigSettings::Httpd_MaxConnPerIp, v); }
std::string QelConfig::PhpCgi_Path() { return Get(&QelConfigSettings::PhpCgi_Path); }
void QelConfig::SetPhpCgi_Path(std::string v) { Set(&QelConfigSettings::PhpCgi_Path, std::move(v)); }
int QelConfig::PhpCgi_Workers() { return Get(&QelConfigSettings::PhpCgi_Workers); }
void QelConfig::SetPhpCgi_Workers(int v) { Set(&QelConfigSettings::PhpCgi_Workers, v); }
std::string QelConfig::SSL_CertFilePath() { return Get(&QelConfigSettings::SSL_CertFilePath); }
void QelConfig::SetSSL_CertFilePath(std::string v) { Set(&QelConfigSettings::SSL_CertFilePath, std::move(v)); }
std::string QelConfig::SSL_KeyFilePath() { return Get(&QelConfigSettings::SSL_KeyFilePath); }
void QelConfig::SetSSL_KeyFilePath(std::string v) { Set(&QelConfigSettings::SSL_KeyFilePath, std::move(v)); }
std::vector<std::string> QelConfig::SSL_TlsVersions() { return Get(&QelConfigSettings::SSL_TlsVersions); }
void QelConfig::SetSSL_TlsVersions(std::vector<std::string> v) { Set(&QelConfigSettings::SSL_TlsVersions, std::move(v)); }
std::vector<std::string> QelConfig::SSL_CipherSuites() { return Get(&QelConfigSettings::SSL_CipherSuites); }
void QelConfig::SetSSL_CipherSuites(std::vector<std::string> v) { Set(&QelConfigSettings::SSL_CipherSuites, std::move(v)); }

}  // namespace QelCommon
