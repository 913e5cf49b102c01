#include "httpd/security/AttackSignatures.h"

#include "engine/Immortal.h"

#include <array>
#include <string_view>

namespace QelHttpd {

namespace {

// The signatures as the C library's matcher has always read them, written
// out so that they read the same here: a lazy mark stacks a second
// repetition ("x+?" is "x*", "x*?" is "x*"), "\d" is a plain 'd', and a
// backslash inside brackets is a plain backslash ("[\s|>]" holds four
// characters). A repetition at either end of an expression that can match
// nothing is left out, and one at the start that must match once is cut to
// one: neither changes whether a text holds a match.

// All ignoring case.
constexpr std::array<std::string_view, 15> PathExpressions = {
    "/\\..",
    "\\s\\[plm=0\\]\\s+get\\s+",
    "\\.(php|asp|cgi|sh|pl);.*\\.",
    "@eval\\s*\\$_POST\\(",
    "@eval\\s*\\$_GET\\(",
    "\\(#",
    "\\.println\\s*\\(",
    "[;|\\s](wget|curl|sh|bash|rm|cd)\\s",
    "response.write\\(",
    "\\$\\{",
    ":function\\(",
    "document\\.title\\.slice\\(",
    "'[:|\"]",
    "' (and|or) ",
    " (and|or) '",
};

struct QueryExpression {
    std::string_view pattern;
    bool ignoreCase;
};

// ".+?" followed by more is ".*" and takes in the blanks before it.
constexpr std::array<QueryExpression, 22> QueryExpressions = {{
    {"<script[\\s|>]", true},
    {"rand\\s*\\(\\s*\\)", true},
    {"version\\s*\\(\\s*\\)", true},
    {"varchar\\s*\\(", true},
    {"/etc/", true},
    {"/windows/", true},
    {"/web-inf/", true},
    {"open_basedir=", true},
    {"alert\\s*\\(", true},
    {"cast\\s*\\(", true},
    {"char\\s*\\(", true},
    {"concat\\s*\\(", true},
    {"prompt\\s*\\(", true},
    {"arrs1\\[\\]\\s*=.*&arrs2\\[\\]\\s*=", true},
    {"chmod\\s*777.*;", true},
    {"match1:[\\{|/]", true},
    {"[;|\\s](wget|curl|sh|rm|bash|cd)\\s", true},
    {"\\s-O\\s+", true},
    {"\\.println\\s*\\(", true},
    {"\\sjava.lang.Integer\\(", true},
    {"\\$\\{.*\\}", false},
    {"=phpinfo\\(\\)", true},
}};

struct Compiled {
    std::vector<SignaturePattern> path;
    std::vector<SignaturePattern> query;

    Compiled()
    {
        for (std::string_view pattern : PathExpressions)
            path.emplace_back(pattern, true);
        for (const auto& expression : QueryExpressions)
            query.emplace_back(expression.pattern, expression.ignoreCase);
    }
};

// Never destroyed: request threads may still ask while the process exits.
const Compiled& TheSignatures()
{
    static QelEpollEngine::Immortal<Compiled> signatures;
    return *signatures;
}

}  // namespace

const std::vector<SignaturePattern>& PathSignatures() { return TheSignatures().path; }
const std::vector<SignaturePattern>& QuerySignatures() { return TheSignatures().query; }

}  // namespace QelHttpd
