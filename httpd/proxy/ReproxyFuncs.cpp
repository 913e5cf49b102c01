/*
 * Reads a site's "proxy" line in two ways that must stay in step. ParseSiteProxy is lenient: it
 * cuts off the options after '|', splits the virtual path from the targets, skips targets it can't
 * use and returns a rule if one is left. SiteProxyProblem is strict: it first requires that this
 * parse succeeds, then goes over the same pieces and returns a message for the first one that
 * would be skipped, altered or unknown. Nothing is shared between calls, so a change to how the
 * parser splits the line has to be repeated in the check.
 */
#include "httpd/proxy/ReproxyFuncs.h"

#include "httpd/base/HttpdText.h"

#include <algorithm>
#include <charconv>

namespace QelHttpd {

namespace {

// Only s is lowered, so the prefix must be given in lower case.
bool IStartsWith(std::string_view s, std::string_view prefix)
{
    return s.size() >= prefix.size() && HttpdText::ToLower(s.substr(0, prefix.size())) == prefix;
}

}  // namespace

std::optional<ReproxyTarget> ReproxyFuncs::TryParseSiteProxy(std::string_view text)
{
    text = HttpdText::Trim(text);
    // The length is measured with any scheme included: "a:80" is too short, "a.b:80" passes.
    if (text.size() <= 5)
        return std::nullopt;
    ReproxyTarget target;
    if (IStartsWith(text, "http://")) {
        text.remove_prefix(7);
    } else if (IStartsWith(text, "https://")) {
        text.remove_prefix(8);
        target.Https = true;
    }
    std::string rest(text);
    // The added slash makes the find below succeed in every case, and gives a path that begins and
    // ends with '/'. "host:81/app" yields host "host", port 81 and path "/app/"; "host:81" yields
    // "/".
    if (!rest.ends_with('/'))
        rest.push_back('/');
    const std::size_t slash = rest.find('/');
    const std::string_view hostPort = std::string_view(rest).substr(0, slash);
    if (hostPort.size() < 4)
        return std::nullopt;
    target.Path = rest.substr(slash);
    const std::size_t colon = hostPort.find(':');
    target.Host = std::string(hostPort.substr(0, colon));
    const std::string_view port = colon == std::string_view::npos ? std::string_view() : hostPort.substr(colon + 1);
    // Covers both a missing port and an empty one, as in "host:".
    if (port.empty()) {
        target.Port = target.Https ? 443 : 80;
    } else {
        int32_t value = 0;
        const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
        // Trailing characters, zero, negatives and numbers above 65534 all lead to port 80,
        // whatever the scheme. TargetProblem reports such a port instead.
        target.Port = ec == std::errc() && end == port.data() + port.size() && value > 0 && value <= 65534 ? value : 80;
    }
    return target;
}

void ReproxyFuncs::ParseProxyOther(std::string_view options, ReproxyRule& rule)
{
    // Blanks around the pieces, their names and values are how options are
    // written ("a, b = c"), never part of them.
    for (std::string_view piece : HttpdText::Split(options, ",;", true)) {
        piece = HttpdText::Trim(piece);
        if (piece.empty())
            continue;
        // Kept as written before it is recognised, so options that set no field here, such as
        // "ignore", can still be found in the list.
        rule.Options.emplace_back(piece);
        const std::size_t eq = piece.find('=');
        const std::string name = HttpdText::ToLower(HttpdText::Trim(piece.substr(0, eq)));
        const std::string_view rawValue =
            eq == std::string_view::npos ? std::string_view() : HttpdText::Trim(piece.substr(eq + 1));
        const std::string value = HttpdText::ToLower(rawValue);
        if (name == "hostfixed" || (name == "host" && value == "fixed")) {
            rule.HostFixed = true;
        } else if (name == "transparent") {
            rule.Transparent = true;
        } else if (name == "index") {
            if (value == "any") {
                rule.IndexMode = 0;
            } else if (value == "ip") {
                rule.IndexMode = 1;
            } else if (value.starts_with("key")) {
                const std::size_t colon = rawValue.find(':');
                rule.KeyName =
                    colon == std::string_view::npos ? std::string() : std::string(HttpdText::Trim(rawValue.substr(colon + 1)));
            }
        }
    }
}

std::shared_ptr<ReproxyRule> ReproxyFuncs::ParseSiteProxy(std::string_view line)
{
    if (line.size() < 3)
        return nullptr;
    auto rule = std::make_shared<ReproxyRule>();
    // Options are taken off first because they use the same separators as the targets and would
    // otherwise be split as targets. A '|' in first place does not count as the divider.
    if (const std::size_t bar = line.find('|'); bar != std::string_view::npos && bar > 0) {
        ParseProxyOther(HttpdText::Trim(line.substr(bar + 1)), *rule);
        line = line.substr(0, bar);
    }
    std::string text(HttpdText::Trim(line));
    if (text.size() <= 2)
        return nullptr;
    // A bare target list serves the site's root path.
    if (text.front() != '/' && text.front() != '~')
        text.insert(0, "/ ");
    const std::size_t blank = text.find_first_of(" \t");
    // Refuses a line with a path but no blank, or with fewer than five characters behind it.
    if (blank == std::string::npos || blank == 0 || text.size() - blank - 1 < 5)
        return nullptr;
    // Both slashes are added where missing: "/app" becomes "/app/" and "~app" becomes "/~app/".
    std::string path(HttpdText::Trim(std::string_view(text).substr(0, blank)));
    if (!path.starts_with('/'))
        path.insert(path.begin(), '/');
    if (!path.ends_with('/'))
        path.push_back('/');
    rule->VirtualPath = std::move(path);

    const std::string_view targets = HttpdText::Trim(std::string_view(text).substr(blank + 1));
    if (targets.size() <= 3)
        return nullptr;
    std::vector<std::string> hosts;
    // A rejected piece adds to none of the lists and an accepted one adds to all four, so one
    // index names the same target in each of them.
    for (std::string_view piece : HttpdText::Split(targets, ",;", true)) {
        auto target = TryParseSiteProxy(piece);
        if (!target)
            continue;
        hosts.push_back(std::move(target->Host));
        rule->Ports.push_back(target->Port);
        rule->Paths.push_back(std::move(target->Path));
        rule->Https.push_back(target->Https);
    }
    if (hosts.empty())
        return nullptr;
    rule->TargetHosts = std::move(hosts);
    return rule;
}

std::vector<std::string_view> ReproxyFuncs::OptionNames()
{
    return {"hostfixed", "host=fixed", "transparent", "index=any", "index=ip", "index=key:NAME", "ignore"};
}

std::string ReproxyFuncs::OptionProblem(std::string_view piece)
{
    const std::size_t eq = piece.find('=');
    const std::string name = HttpdText::ToLower(HttpdText::Trim(piece.substr(0, eq)));
    const std::string_view rawValue =
        eq == std::string_view::npos ? std::string_view() : HttpdText::Trim(piece.substr(eq + 1));
    const std::string value = HttpdText::ToLower(rawValue);
    const bool bare = eq == std::string_view::npos;
    bool known = false;
    // These take no value. "hostfixed=1" is refused here although ParseProxyOther, which looks at
    // the name alone, would set the flag.
    if (name == "hostfixed" || name == "transparent" || name == "ignore") {
        known = bare;
    } else if (name == "host") {
        known = value == "fixed";
    } else if (name == "index") {
        const std::size_t colon = rawValue.find(':');
        // The key form needs a colon and a name that is not blank, so "index=key" and "index=key:"
        // are both unknown. The min keeps the cut inside the value when there is no colon.
        known = value == "any" || value == "ip" ||
                (HttpdText::Trim(value.substr(0, std::min(colon, value.size()))) == "key" &&
                 colon != std::string_view::npos && !HttpdText::Trim(rawValue.substr(colon + 1)).empty());
    }
    if (known)
        return {};
    std::string list;
    for (std::string_view option : OptionNames())
        list += (list.empty() ? "" : ", ") + std::string(option);
    return "the option '" + std::string(HttpdText::Trim(piece)) + "' is not one of " + list;
}

std::string ReproxyFuncs::TargetProblem(std::string_view target)
{
    const std::string quoted = "the target '" + std::string(target) + "'";
    // The caller has trimmed the target, so a blank here lies inside it.
    if (target.find_first_of(" \t") != std::string_view::npos)
        return quoted + " holds a blank (options go after a '|')";
    std::string_view rest = target;
    // A scheme is the text before "://" when no '/' comes first.
    if (const std::size_t scheme = rest.find("://");
        scheme != std::string_view::npos && rest.substr(0, scheme).find('/') == std::string_view::npos) {
        const std::string name = HttpdText::ToLower(rest.substr(0, scheme));
        if (name != "http" && name != "https")
            return quoted + " names the scheme '" + std::string(rest.substr(0, scheme)) +
                   "'; only http:// and https:// are proxied";
        rest.remove_prefix(scheme + 3);
    }
    const std::size_t slash = rest.find('/');
    const std::string_view hostPort = rest.substr(0, slash);
    const std::string_view path = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
    const std::size_t colon = hostPort.find(':');
    if (hostPort.substr(0, colon).empty())
        return quoted + " has no host";
    if (colon != std::string_view::npos) {
        const std::string_view port = hostPort.substr(colon + 1);
        int32_t value = 0;
        const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
        if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value < 1 || value > 65534)
            return "the port of " + quoted + " is not a number 1-65534";
    }
    // For "http//host/" the cut at the first slash leaves "http" as host and "//host/" as path,
    // which is how a lost colon shows.
    if (path.starts_with("//"))
        return quoted + " has a path that begins with '//' (is the ':' after http or https missing?)";
    // Last, the parser's own length limits: "a:1" passes every test above but is too short for
    // TryParseSiteProxy.
    if (!TryParseSiteProxy(target))
        return quoted + " is not a URL";
    return {};
}

std::string ReproxyFuncs::SiteProxyProblem(std::string_view line)
{
    // Must come first. A line that parses has text left after trimming, and a blank after a
    // leading path, which the front() and substr calls below rely on.
    if (!ParseSiteProxy(line))
        return "it needs a virtual path and a list of target URLs (\"/path/ http://host:port/\")";
    std::string_view text = line;
    if (const std::size_t bar = text.find('|'); bar != std::string_view::npos && bar > 0) {
        for (std::string_view piece : HttpdText::Split(text.substr(bar + 1), ",;", true))
            if (!HttpdText::Trim(piece).empty())
                if (std::string problem = OptionProblem(piece); !problem.empty())
                    return problem;
        text = text.substr(0, bar);
    }
    text = HttpdText::Trim(text);
    // Drops the virtual path. A line that starts with neither sign consists of targets only.
    if (text.front() == '/' || text.front() == '~')
        text = HttpdText::Trim(text.substr(text.find_first_of(" \t") + 1));
    // Each target is judged by itself, since the parse above succeeds as soon as one of them is
    // usable.
    for (std::string_view piece : HttpdText::Split(text, ",;", true)) {
        const std::string_view target = HttpdText::Trim(piece);
        if (target.empty())
            continue;
        if (std::string problem = TargetProblem(target); !problem.empty())
            return problem;
    }
    return {};
}

}  // namespace QelHttpd
