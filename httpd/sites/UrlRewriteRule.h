// One rewrite rule of a site: a Perl-compatible pattern and its
// replacement. Every match in the URL is replaced; "$n" stands for group n.
// Matching runs under match and depth limits, and hitting one counts as a
// failed match, so a crafted URL cannot hold a thread.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace QelHttpd {

class UrlRewriteRule {
public:
    static constexpr uint32_t kMatchLimit = 100000;
    static constexpr uint32_t kDepthLimit = 1000;

    // None when the pattern does not compile; whyNot, when given, then gets
    // the compiler's message and the offset in the pattern where it failed.
    // A pattern ending in "/i" loses the suffix (before the offset is
    // counted) and ignores letter case.
    static std::optional<UrlRewriteRule> Create(std::string_view pattern, std::string replacement,
                                                std::string* whyNot = nullptr);

    // The url with every match replaced; none when the pattern does not
    // match or matching or replacing fails (limits included).
    std::optional<std::string> Apply(std::string_view url) const;

    const std::string& Replacement() const { return _replacement; }

private:
    struct Compiled;
    UrlRewriteRule(std::shared_ptr<const Compiled> compiled, std::string replacement);

    std::shared_ptr<const Compiled> _compiled;
    std::string _replacement;
};

}  // namespace QelHttpd
