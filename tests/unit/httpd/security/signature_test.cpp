/*
 * Holds two lists of SignaturePattern objects to the verdicts of the C library's regular
 * expressions. Texts from a hand-made table, from seeded random gluing and from repeated shapes go
 * through ExpectSameVerdicts, which asks both sides about each expression and pairs them by index.
 * Lists() compiles the reference side once and shares it among the tests. Two further tests bound
 * the CPU time spent on long texts, and the last two compare SignaturePattern with SyscallRegex on
 * small expressions and check which expressions its constructor refuses.
 */
#include "common/RegexMatcher.h"
#include "common/SyscallRegex.h"
#include "httpd/security/AttackSignatures.h"
#include "httpd/security/RequestSecurityModule.h"
#include "httpd/security/SignaturePattern.h"

#include "unit/SanitizerSlowdown.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <random>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

using QelCommon::RegexMatcher;
using QelCommon::SyscallRegex;
using QelHttpd::PathSignatures;
using QelHttpd::QuerySignatures;
using QelHttpd::RequestSecurityModule;
using QelHttpd::SignaturePattern;
using namespace std::literals;

namespace {

// The filter's expressions as it first shipped them, matched by the C
// library: the reference every verdict here is held to.
struct Reference {
    std::string_view pattern;
    // The one entry that sets this to false, `\$\{.+?\}` in the query list, contains no letters,
    // so letter case cannot change its verdict.
    bool ignoreCase;
};

// Entry i is compared with element i of PathSignatures(), so both must keep the same order and
// count. A failure prints the zero-based index: "path expression 5" is `\(#`.
const Reference ReferencePath[] = {
    {"(.*?)/\\.(.+)", true},
    {"\\s+\\[plm=0\\]\\s+get\\s+", true},
    {"(.+?)\\.(php|asp|cgi|sh|pl);.*?\\.(.+?)", true},
    {"@eval\\s*\\$_POST\\(.+?", true},
    {"@eval\\s*\\$_GET\\(.+?", true},
    {"\\(#", true},
    {"\\.println\\s*\\(", true},
    {"[;|\\s](wget|curl|sh|bash|rm|cd)\\s", true},
    {"response.write\\(", true},
    {"\\$\\{", true},
    {":function\\(", true},
    {"document\\.title\\.slice\\(", true},
    {"'[:|\"]", true},
    {"' (and|or) ", true},
    {" (and|or) '", true},
};

// Paired by index with QuerySignatures() in the same way. Two expressions, the println one and the
// wget/curl one, are in the path list too, the latter with its words in another order, so the list
// name in a failure message matters.
const Reference ReferenceQuery[] = {
    {"<script[\\s|>]", true},
    {"rand\\s*?\\(\\s*\\)", true},
    {"version\\s*?\\(\\s*?\\)", true},
    {"\\s+?varchar\\s*?\\(\\d+?", true},
    {"/etc/.+?", true},
    {"/windows/.+?", true},
    {"/web-inf/.+?", true},
    {"\\s+?open_basedir=.+?", true},
    {"alert\\s*?\\(", true},
    {"cast\\s*?\\(", true},
    {"char\\s*?\\(", true},
    {"concat\\s*?\\(", true},
    {"prompt\\s*?\\(", true},
    {"arrs1\\[\\]\\s*=\\s*.+?&arrs2\\[\\]\\s*=", true},
    {"chmod\\s+?777\\s+?.+?;", true},
    {"match1:[\\{|/]", true},
    {"[;|\\s](wget|curl|sh|rm|bash|cd)\\s", true},
    {"\\s+-O\\s+", true},
    {"\\.println\\s*\\(", true},
    {"\\s+java.lang.Integer\\(", true},
    {"\\$\\{.+?\\}", false},
    {"=phpinfo\\(\\)", true},
};

// Each expression's matches and near misses, the C library's reading
// included: "+?" as "*", "[\s|>]" as four characters, "\v" as a blank,
// '.' stopping at NUL, letters in either case.
const std::string_view Table[] = {
    // (.*?)/\.(.+)
    "/.env", "/.", "/.\0"sv, "/a/.b", "a/.x", "/./", "/..", "./.", "/%2e", "/\0.a"sv, "/x/.well",
    // \s+\[plm=0\]\s+get\s+
    " [plm=0] get ", "\t[PLM=0]\vget\f", "[plm=0] get ", " [plm=0] get", " [plm=0]get ", "  [plm=0]  get  x",
    " [plm=0] GET\r", "\0[plm=0] get "sv,
    // (.+?)\.(php|asp|cgi|sh|pl);.*?\.(.+?)
    "x.php;.a", ".php;.a", ".php;.", ".php;", ".php;x.y", ".PHP;.", ".sh;.", ".pl;.", ".cgi;\0."sv, ".asp;a\0."sv,
    ".ph;.", ".php.", ".php;;.", "a.asp;b", "a.aspx;.b", "/i.php;.jpg",
    // @eval\s*\$_POST\(.+?  and  _GET
    "@eval $_post(", "@eval$_POST(", "@eval  $_post", "@eval\t$_get(x", "@eval $_get", "@EVAL\v$_GET(",
    "@eval\0$_get("sv, "eval $_post(",
    // \(#  \.println\s*\(
    "(#", "( #", "(", ".println(", ".println \t(", "xprintln(", ".println", ".PRINTLN\v(",
    // [;|\s](wget|curl|sh|bash|rm|cd)\s
    ";wget ", "|curl\t", "\\sh ", "ssh ", "Sbash ", " rm ", ";cd\v", ";wget", ";wgetx ", "\twget ", " wget ",
    ";rm\0"sv, "|bash\n", "s cd ", ";WGET ",
    // response.write\(  \$\{  :function\(  document\.title\.slice\(
    "response.write(", "responseXwrite(", "response\0write("sv, "response.write", "RESPONSE WRITE(", "${", "$ {",
    "$", "{", ":function(", ":function (", "document.title.slice(", "documentxtitle.slice(",
    "document.title.slice",
    // '[:|"]  ' (and|or)   (and|or) '
    "':", "'|", "'\"", "' :", "'x", "' and ", "' or ", "'and ", "' and", "' AND ", " and '", " or '", " and'",
    " oR '",
    // <script[\s|>]
    "<script>", "<script ", "<script|", "<script\\", "<scriptS", "<scripts", "<script\t", "<script",
    "<SCRIPT>", "<script\v",
    // rand\s*?\(\s*\)  version\s*?\(\s*?\)
    "rand()", "rand ( )", "rand(\t)", "rand(x)", "rand(", "version()", "version ( )", "version(x)",
    "VERSION(\v)",
    // \s+?varchar\s*?\(\d+?
    "varchar(", " varchar (", "varchar(d", "varchar", "varcha(", "1 varchar(20", "varchar\0("sv,
    // /etc/.+?  /windows/.+?  /web-inf/.+?  \s+?open_basedir=.+?
    "/etc/", "/etc", "/etc/x", "/ETC/", "/windows/", "/windows", "/web-inf/", "/web_inf/", "open_basedir=",
    " open_basedir=x", "open_basedir", "open basedir=",
    // alert, cast, char, concat, prompt
    "alert(", "alert (", "alert", "cast(", "cast\v(", "char(", "chars(", "concat(", "prompt(", "promptx(",
    "prompt\0("sv,
    // arrs1\[\]\s*=\s*.+?&arrs2\[\]\s*=
    "arrs1[]=&arrs2[]=", "arrs1[] = x & arrs2[] =", "arrs1[]=\0&arrs2[]="sv, "arrs1[]=&arrs2[]",
    "arrs2[]=&arrs1[]=", "arrs1[]=x&arrs2[]=", "arrs1[]x=&arrs2[]=", "arrs1[]=&&arrs2[]=", "arrs1[]=&arrs2[] x=",
    "ARRS1[]=&ARRS2[]\t=",
    // chmod\s+?777\s+?.+?;
    "chmod 777 x;", "chmod777;", "chmod 777;", "chmod  777\t\t;", "chmod 777 \0;"sv, "chmod 777", "chmod 77 ;",
    "chmod\0777;"sv, "chmod 7777;", "CHMOD 777 a;b",
    // match1:[\{|/]
    "match1:{", "match1:|", "match1:/", "match1:\\", "match1:x", "MATCH1:{",
    // \s+-O\s+
    " -o ", "\t-O\v", "-o ", " -o", "  -o  ", " -0 ", " - o ",
    // \s+java.lang.Integer\(
    " java.lang.integer(", " javaXlangXinteger(", "java.lang.integer(", " java\0lang.integer("sv,
    "\tJAVA.LANG.INTEGER(",
    // \$\{.+?\}
    "${}", "${x}", "${x", "$}", "${\0}"sv, "${{}}", "$ {}", "${\n}",
    // =phpinfo\(\)
    "=phpinfo()", "=PHPINFO()", "phpinfo()", "=phpinfo(",
    // Plain requests.
    "", "/", "/index.html", "/a b/c d.txt", "page=2&sort=name", "q=hello world&lang=en", "/app/page.php/extra",
};

// Pieces of the expressions, glued at random into texts that come near to
// and into matches.
const std::string_view Pieces[] = {
    "/", ".", " ", "\t", "\v", "\0"sv, "'", "\"", ":", "|", ";", "\\", "s", "S", "(", ")", "#", "[", "]", "{",
    "}", "$", "=", "&", "-o", "-O", "get", "[plm=0]", "php", "asp", "sh", "wget", "curl", "bash", "rm", "cd",
    "@eval", "$_post(", "$_GET(", "println", "response", "write(", "function(", "document", "title", "slice(",
    "and", "or", "<script", ">", "rand", "version", "varchar", "d", "etc", "windows", "web-inf",
    "open_basedir=", "alert", "cast", "char", "concat", "prompt", "arrs1[]", "arrs2[]", "chmod", "777",
    "match1:", "java", "lang", "integer(", "phpinfo", "x", "A", "\n",
};

// Joins one reference list with the signatures it is checked against. The signatures are held by
// reference, not copied, so the vector bound here must live as long as the static list that
// Lists() keeps.
struct Compared {
    std::vector<RegexMatcher> reference;
    const std::vector<SignaturePattern>& signatures;
    const char* list;
};

// Keeps the order of the table, since the compiled matchers are later looked up by the same index
// as the signatures.
std::vector<RegexMatcher> Compile(std::span<const Reference> references)
{
    std::vector<RegexMatcher> compiled;
    for (const auto& r : references)
        compiled.emplace_back(r.pattern, r.ignoreCase);
    return compiled;
}

std::vector<Compared>& Lists()
{
    // Built on the first call and kept until the program ends. Without the static, each text would
    // compile all 37 reference expressions again, and the random test alone has 20,000 texts.
    static std::vector<Compared> lists = [] {
        std::vector<Compared> made;
        made.push_back({Compile(ReferencePath), PathSignatures(), "path"});
        made.push_back({Compile(ReferenceQuery), QuerySignatures(), "query"});
        return made;
    }();
    return lists;
}

// Makes a failing text readable: a byte outside the printable ASCII range becomes \x and two hex
// digits, so 'a', NUL, 'b' is shown as a\x00b.
std::string Printable(std::string_view text)
{
    std::string out;
    for (char c : text) {
        // Holds whether char is signed or not: a byte above 0x7f is either negative and fails the
        // first test, or large and fails the second.
        if (c >= ' ' && c < 127) {
            out += c;
        } else {
            char hex[8];
            // The cast stops sign extension. Where char is signed, byte 0xa0 would otherwise be
            // passed as a negative int and print as ffffffa0, cut short by the buffer, instead of
            // a0.
            std::snprintf(hex, sizeof hex, "\\x%02x", static_cast<unsigned char>(c));
            out += hex;
        }
    }
    return out;
}

// Every expression of both lists gives the reference's verdict on text.
void ExpectSameVerdicts(std::string_view text)
{
    for (const Compared& list : Lists()) {
        // Must come before the loop, which indexes both vectors with one counter. An ASSERT here
        // leaves only this function: the remaining expressions are skipped for this text, but the
        // calling test goes on with its next text.
        ASSERT_EQ(list.reference.size(), list.signatures.size());
        for (size_t i = 0; i < list.reference.size(); ++i)
            ASSERT_EQ(list.signatures[i].IsFoundIn(text), list.reference[i].IsMatch(text))
                << list.list << " expression " << i << " on \"" << Printable(text) << '"';
    }
}

// Counts the CPU time of the calling thread alone, so time spent waiting or taken by other
// processes does not add to a measurement. Seconds and nanoseconds are joined into milliseconds: 2
// s and 500,000 ns give 2000.5.
double ThreadCpuMs()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

// Appends whole pieces until the length is reached, so the result may run over: "aaa.b/" with
// length 40 gives seven pieces, 42 characters. The piece must not be empty, or the loop would not
// end for a length above zero.
std::string Repeated(std::string_view piece, size_t length)
{
    std::string text;
    while (text.size() < length)
        text += piece;
    return text;
}

// Long texts shaped to make a backtracking or restarting search work hard.
const std::string_view HostileShapes[] = {
    "a", "aaa.b/", ".a", "a.", " ", "\t", "${", "${x", "chmod777", "chmod 777 ", "arrs1[]=", "arrs1[]=&",
    "/.", ".php;", ".php;a", " [plm=0]", "@eval ", " varchar", " open_basedir", " -o", " java.lang",
    "<script", "rand(", "match1:",
};

}  // namespace

TEST(AttackSignatures, TableGivesTheReferenceVerdicts)
{
    for (std::string_view text : Table) {
        ExpectSameVerdicts(text);
        // The filter hands over lower-cased texts; the lists hold either way.
        std::string upper(text);
        // Changes ASCII letters only and leaves NUL and the other bytes as they are. The copy was
        // made from a string_view, which carries its length, so texts with a NUL inside stay
        // whole.
        for (char& c : upper)
            if (c >= 'a' && c <= 'z')
                c = static_cast<char>(c - 'a' + 'A');
        ExpectSameVerdicts(upper);
    }
}

TEST(AttackSignatures, GluedPiecesGiveTheReferenceVerdicts)
{
    // A fixed seed makes a failing text come back on the next run with the same standard library.
    std::mt19937 random(20261218);
    // Both bounds of the distribution are inclusive, hence the minus one; without it an index
    // could fall just past the end of Pieces.
    std::uniform_int_distribution<size_t> piece(0, std::size(Pieces) - 1);
    std::uniform_int_distribution<int> count(1, 10);
    for (int round = 0; round < 20000; ++round) {
        std::string text;
        // The count is drawn once, in the loop's initializer, so a text has one to ten pieces.
        for (int n = count(random); n > 0; --n)
            text += Pieces[piece(random)];
        ExpectSameVerdicts(text);
    }
}

TEST(AttackSignatures, ShortHostileShapesGiveTheReferenceVerdicts)
{
    // Length 1 gives a single piece whatever its size, while 40 and 300 give runs of it. These
    // stay short because the reference matcher has to judge them as well.
    for (std::string_view shape : HostileShapes)
        for (size_t length : {1u, 40u, 300u}) {
            ExpectSameVerdicts(Repeated(shape, length));
            // The tail brings characters that some expressions need to finish, such as '}', ';'
            // and "&arrs2[]=", but behind a NUL, where '.' stops. The s suffix keeps that NUL; as
            // a plain C string the tail would be empty.
            ExpectSameVerdicts(Repeated(shape, length) + "\0;}.(&arrs2[]= "s);
        }
}

// The search is linear: 15,000 characters of any shape take every
// expression well under a millisecond (the bound leaves room for a loaded
// machine).
TEST(AttackSignatures, LongHostileTextsAreSearchedInLinearTime)
{
    for (std::string_view shape : HostileShapes) {
        // Built before the clock is read, so only the searches are timed. The one bound covers the
        // signatures of both lists together, and the verdicts are dropped because only the time
        // counts here.
        const std::string text = Repeated(shape, 15000);
        const double start = ThreadCpuMs();
        for (const Compared& list : Lists())
            for (const SignaturePattern& signature : list.signatures)
                (void)signature.IsFoundIn(text);
        // The division turns the length back into a number of pieces for the message: "aaa.b/"
        // fills 15,000 characters with 2,500 of them.
        EXPECT_LT(ThreadCpuMs() - start, 20.0 * kSanitizerSlowdown) << '"' << shape << "\" x " << text.size() / shape.size();
    }
}

TEST(AttackSignatures, LongHostileRequestsAreJudgedQuickly)
{
    // Each shape is tried as the path of a GET and then as the query of a POST with a short fixed
    // path. Both calls fall under the same time limit.
    for (std::string_view shape : {"a"sv, "aaa.b/"sv, "a.a"sv, "+"sv, "${"sv, "chmod777"sv, "arrs1[]="sv}) {
        std::string path = "/";
        path += Repeated(shape, 6000);
        const std::string query = Repeated(shape, 6000);
        const double start = ThreadCpuMs();
        (void)RequestSecurityModule::ParseBadRequest("GET", path, "", "", true);
        (void)RequestSecurityModule::ParseBadRequest("POST", "/x.aspx", query, "", true);
        EXPECT_LT(ThreadCpuMs() - start, 20.0 * kSanitizerSlowdown) << '"' << shape << '"';
    }
}

TEST(SignaturePattern, ReadsExpressionsAsTheCLibraryDoes)
{
    // No expected verdict is stored, since SyscallRegex supplies it when the test runs. A case can
    // therefore be added without knowing the answer, as with "\d", which is tried on both "d" and
    // "1".
    struct Case {
        std::string_view pattern;
        bool ignoreCase;
        std::string_view text;
    } const cases[] = {
        {"a+?b", false, "b"},  {"a*?b", false, "xb"},    {"(ab)+c", false, "ababc"}, {"(a|)b", false, "b"},
        {"a?b", false, "ab"},  {"a|b|c", false, "zc"},   {"x(y|z)*w", false, "xw"},  {"x(y|z)*w", false, "xyzyw"},
        {"\\d", false, "d"},   {"\\d", false, "1"},      {"[\\d]", false, "\\"},     {"[]a]", false, "]"},
        {"a.b", false, "a\nb"}, {"a.b", false, "a\0b"sv}, {"\\s", false, "\v"},      {"\\s", false, "\xa0"},
        {"AbC", true, "aBc"},  {"AbC", false, "abc"},    {"[a-]", false, "-"},       {"()", false, ""},
        {"a**", false, "b"},   {"(a+)+b", false, "aaaaaaaaaaaaaaaaaaaaaaac"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(SignaturePattern(c.pattern, c.ignoreCase).IsFoundIn(c.text),
                  SyscallRegex::IsMatch(c.text, c.pattern, c.ignoreCase))
            << c.pattern << " on " << Printable(c.text);
}

// Syntax outside the supported subset has to throw when the pattern is built, so that it cannot
// turn into a different match later. The refusal is narrow: "[a-z]" throws, while "[a-]" is among
// the expressions read in the test above.
TEST(SignaturePattern, RefusesWhatItDoesNotRead)
{
    // One character over the limit. It needs a named string because the list below holds only a
    // view into it.
    const std::string tooLong(65, 'a');
    for (std::string_view pattern : {"^a"sv, "a$"sv, "a{2}"sv, "(a"sv, "a)"sv, "*a"sv, "a\\"sv, "\\w"sv, "\\1"sv,
                                     "[^a]"sv, "[[:alpha:]]"sv, "[a-z]"sv, "[a"sv, std::string_view(tooLong)})
        EXPECT_THROW(SignaturePattern(pattern, false), std::invalid_argument) << pattern;
    // The other side of the length limit: 64 characters are accepted, 65 are not.
    EXPECT_NO_THROW(SignaturePattern(std::string(64, 'a'), false));
}
