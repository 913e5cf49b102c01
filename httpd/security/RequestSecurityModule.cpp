/*
 * Judges whether a request looks like an attack by comparing its path, its forwarded-for value
 * and, if asked, its query with fixed lists. IsBadRequest first tries the calling thread's memory
 * of its last request, then the shared verdict cache, and only then ParseBadRequest, which holds
 * the rules; a request too long for the cache goes straight to the rules. The first rule that
 * decides returns, and some return false early, so moving one changes verdicts. The lists and the
 * cache are built on first use and shared by the threads.
 */
#include "httpd/security/RequestSecurityModule.h"

#include "common/MyHttpUtility.h"
#include "common/QelFuncs.h"
#include "engine/Immortal.h"
#include "httpd/security/AttackSignatures.h"
#include "httpd/security/SecurityVerdictCache.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <string>
#include <vector>

namespace QelHttpd {

namespace {

using namespace std::literals;

// GET and HEAD of these skip the forwarded-for and query checks, but only after the path rules
// have passed.
constexpr std::array<std::string_view, 15> StaticExtensions = {
    "gif", "bmp", "jpg", "png", "html", "htm", "js", "css", "txt", "doc", "swf", "flv", "rmvb", "mp3", "wmv",
};

// Refused whatever the method, unless the path starts with "/.well-known/", which returns before
// the extension is looked at.
constexpr std::array<std::string_view, 7> ProtectedExtensions = {
    "config", "conf", "asax", "ism", "ismc", "ismv", "isma",
};

// Matched ignoring case: kept lower-cased against a lower-cased query.
constexpr std::array<std::string_view, 40> QuerySubstrings = {
    "'",
    "(select ",
    " select ",
    "/**/select/**/",
    "/*!SELECT*/",
    " or ",
    " and ",
    "/**/and/**/",
    " execute ",
    " as ",
    " authority\\network ",
    "</script>",
    "prompt(",
    "/web.config",
    " from ",
    " where ",
    "_server[",
    "<cookielib.CookieJar[]>",
    "fputs(fopen(",
    "file:///",
    "c:\\windows\\",
    "c:\\winnt\\",
    "group_concat(",
    "eval(chr(",
    "../../../etc",
    "/etc/passwd",
    ",base64_decode(",
    ".URLs[0]=",
    ".println(",
    "phpinfo()",
    ".toHexString(",
    ".print(",
    ").chr(",
    "(print(",
    "$_GET[",
    "_POST[",
    "php eval(",
    "import java.io.FileOutputStream;",
    "_file=php://input",
    "/usr/bin/id",
};

// How long a request thread waits to store a verdict before it gives up
// caching it.
constexpr auto StoreWait = 200ms;

// Changes only the bytes A to Z and ignores the locale, so the bytes of multi-byte characters stay
// as they are.
void AsciiLower(std::string& text)
{
    for (char& c : text)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
}

std::string Lowered(std::string_view text)
{
    std::string lowered(text);
    AsciiLower(lowered);
    return lowered;
}

// One pass into a new string, so what was put in is not scanned again: "a%20b" becomes "a b". from
// must not be empty, since the index would then never advance.
void ReplaceAll(std::string& text, std::string_view from, char to)
{
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        if (text.compare(i, from.size(), from) == 0) {
            out.push_back(to);
            i += from.size();
        } else {
            out.push_back(text[i++]);
        }
    }
    text = std::move(out);
}

// Lower-cased and, when it holds an escape, decoded; lower-cased again so
// that an escaped capital ("%53ELECT") is matched like any other.
std::string Normalised(std::string_view text)
{
    std::string out = Lowered(text);
    if (out.find('%') != std::string::npos) {
        out = QelCommon::MyHttpUtility::UrlDecode(out);
        AsciiLower(out);
    }
    // Done after decoding, so a plus that came out of an escape turns into a blank too. "1+or+2"
    // becomes "1 or 2" and is then found by " or ".
    std::replace(out.begin(), out.end(), '+', ' ');
    return out;
}

bool Contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

template <size_t N>
bool IsOneOf(std::string_view value, const std::array<std::string_view, N>& list)
{
    return std::find(list.begin(), list.end(), value) != list.end();
}

bool AnyFound(const std::vector<SignaturePattern>& expressions, std::string_view text)
{
    return std::any_of(expressions.begin(), expressions.end(),
                       [text](const SignaturePattern& expression) { return expression.IsFoundIn(text); });
}

// The two references need no copy because the lists they are bound to live as long as the process.
// The substrings are lowered here since some are written with capitals, which could not occur in a
// lowered query.
struct Signatures {
    std::vector<std::string> querySubstrings;
    const std::vector<SignaturePattern>& pathExpressions = PathSignatures();
    const std::vector<SignaturePattern>& queryExpressions = QuerySignatures();

    Signatures()
    {
        for (std::string_view part : QuerySubstrings)
            querySubstrings.push_back(Lowered(part));
    }
};

// Never destroyed: request threads may still ask while the process exits.
const Signatures& TheSignatures()
{
    static QelEpollEngine::Immortal<Signatures> signatures;
    return *signatures;
}

SecurityVerdictCache& TheCache()
{
    static QelEpollEngine::Immortal<SecurityVerdictCache> cache;
    return *cache;
}

}  // namespace

bool RequestSecurityModule::IsBadRequest(std::string_view method, std::string_view path, std::string_view query,
                                         std::string_view forwardedFor, bool checkQuery)
{
    // The last request this thread judged: the verdict depends on nothing
    // else, and asking again (a client's next request) takes no shared lock.
    struct LastVerdict {
        // Keeps the fresh record, whose fields are all empty, from answering for a request whose
        // fields are empty as well.
        bool valid = false;
        bool checkQuery = false;
        bool verdict = false;
        // Own copies, because the arguments are views that need not outlive the call.
        std::string method, path, query, forwardedFor;
    };
    thread_local LastVerdict last;
    if (last.valid && last.checkQuery == checkQuery && last.path == path && last.method == method &&
        last.query == query && last.forwardedFor == forwardedFor)
        return last.verdict;

    SecurityRequest request{method, path, query, forwardedFor, checkQuery};
    std::optional<bool> verdict;
    if (!SecurityVerdictCache::Keeps(request)) {
        verdict = ParseBadRequest(method, path, query, forwardedFor, checkQuery);
    } else {
        SecurityVerdictCache& cache = TheCache();
        // Computed once and handed to both Find and Store, which rely on it being the hash of this
        // same request.
        const uint64_t hash = cache.Hash(request);
        verdict = cache.Find(request, hash);
        if (!verdict) {
            verdict = ParseBadRequest(method, path, query, forwardedFor, checkQuery);
            // The result can be ignored: if the lock was not had in time, the verdict still stands
            // and a later request is simply judged again. Two threads may miss and judge the same
            // request at once; the second Store then finds the entry and leaves it.
            cache.Store(request, hash, *verdict, StoreWait);
        }
    }
    last.valid = false;  // stays so should an assignment throw
    last.method = method;
    last.path = path;
    last.query = query;
    last.forwardedFor = forwardedFor;
    last.checkQuery = checkQuery;
    last.verdict = *verdict;
    last.valid = true;
    return *verdict;
}

bool RequestSecurityModule::ParseBadRequest(std::string_view method, std::string_view path, std::string_view query,
                                            std::string_view forwardedFor, bool checkQuery)
{
    const Signatures& signatures = TheSignatures();

    std::string p = Normalised(path);
    // Comes before the "/.well-known/" exemption, so a line feed or a backtick is refused there
    // too.
    if (p.starts_with('?') || Contains(p, "\n") || Contains(p, "`"))
        return true;
    // Ends the judging: signatures, extension, forwarded-for and query are not looked at for such
    // a path.
    if (p.starts_with("/.well-known/"))
        return false;
    if (AnyFound(signatures.pathExpressions, p))
        return true;
    // These must be written in lower case, because p has been lowered and the comparison is exact.
    for (std::string_view part : {"eval(chr("sv, "/javascript:"sv, "</script>"sv, "phpinfo()"sv, "*/-->"sv, "<!--"sv})
        if (Contains(p, part))
            return true;
    if (p.ends_with("_vti_aut/author.dll") || p.ends_with("_vti_bin/shtml.exe"))
        return true;
    if (Contains(p, "{@print(") || Contains(p, "/file:/"))
        return true;

    // Taken from the normalised path, so exact comparison with the lower-case lists works for
    // names sent in capitals too.
    std::string ext = QelCommon::QelFuncs::GetFileExt(p);
    // HEAD of a static file is checked as its GET: it gets GET's head.
    if ((method == "GET" || method == "HEAD") && IsOneOf(ext, StaticExtensions))
        return false;
    if (IsOneOf(ext, ProtectedExtensions))
        return true;

    // The search begins at index 2 of the raw value: "1.2'" is refused for the quote at index 3.
    if (forwardedFor.size() > 2 && forwardedFor.find('\'', 2) != std::string_view::npos)
        return true;

    // The length is that of the query as sent, before decoding. "a='1" has four bytes and is not
    // judged; "id='1" has five and is refused for its quote.
    if (!checkQuery || query.size() < 5)
        return false;
    std::string q = Normalised(query);
    // An escape still there after decoding was escaped twice: "%2520" decodes to "%20" and becomes
    // a blank here, so that the signatures with blanks can match.
    if (Contains(q, "%20"))
        ReplaceAll(q, "%20", ' ');
    for (const std::string& part : signatures.querySubstrings)
        if (Contains(q, part))
            return true;
    return AnyFound(signatures.queryExpressions, q);
}

// Uses the same list as the GET and HEAD exemption in ParseBadRequest, so a change to the list
// alters both.
bool RequestSecurityModule::IsStaticExtension(std::string_view extension)
{
    return IsOneOf(extension, StaticExtensions);
}

size_t RequestSecurityModule::CachedVerdicts() { return TheCache().Count(); }

}  // namespace QelHttpd
