/*
 * Decides whether a configured handler entry claims a request by testing its verb list and its
 * path list separately. A path list is walked part by part, and the first part that matches
 * settles the answer. Catch-all, extension and plain-name parts are compared directly; other parts
 * go to a search pattern on the path below the application.
 */
#include "aspd/hosting/HandlerMatch.h"

#include "aspd/base/SearchPattern.h"
#include "common/ConfigText.h"

namespace QelAspd::Hosting {

using QelCommon::ConfigText::EndsWithNoCase;

namespace {

// "" for an application at "/", else its path without a final '/'.
std::string_view AppPrefix(std::string_view appVirtualPath)
{
    // The loop strips repeated slashes too, so "/app//" gives "/app" and "/" gives "".
    while (!appVirtualPath.empty() && appVirtualPath.back() == '/')
        appVirtualPath.remove_suffix(1);
    return appVirtualPath;
}

// The part of a virtual path below the application, without leading '/'.
std::string_view BelowApplication(std::string_view uri, std::string_view appVirtualPath)
{
    const std::string_view prefix = AppPrefix(appVirtualPath);
    // The character after the prefix must be a slash or the end, so "/app" is cut from
    // "/app/a.txt" but not from "/apple/a.txt".
    if (!prefix.empty() && uri.starts_with(prefix) && (uri.size() == prefix.size() || uri[prefix.size()] == '/'))
        uri.remove_prefix(prefix.size());
    while (!uri.empty() && uri.front() == '/')
        uri.remove_prefix(1);
    return uri;
}

}  // namespace

bool HandlerMatch::PathMatches(const HandlerEntry& handler, std::string_view uri, std::string_view appVirtualPath,
                               bool catchAllMatches)
{
    const size_t slash = uri.rfind('/');
    // The last segment keeps its slash, and a path without one is taken whole.
    const std::string_view last = slash == std::string_view::npos ? uri : uri.substr(slash);
    for (std::string_view part : QelCommon::ConfigText::Split(handler.Path, ",", false)) {
        part = QelCommon::ConfigText::Trim(part);
        if (part == "*") {
            if (catchAllMatches)
                return true;
            continue;
        }
        const size_t star = part.find('*');
        // For "*.aspx" this tests that "/page.aspx" ends with ".aspx"; a second star sends the
        // part to the pattern branch.
        if (star == 0 && part.find('*', 1) == std::string_view::npos) {
            if (EndsWithNoCase(last, part.substr(1)))
                return true;
        } else if (star == std::string_view::npos && !part.starts_with('/')) {
            const std::string full = std::string(AppPrefix(appVirtualPath)) + "/" + std::string(part);
            // Equal size plus a matching ending amounts to whole-string equality without regard to
            // case.
            if (uri.size() == full.size() && EndsWithNoCase(uri, full))
                return true;
        } else if (!part.empty()) {
            if (part.starts_with('/'))
                part.remove_prefix(1);
            if (AspxCore::SearchPattern(part, true).IsMatch(BelowApplication(uri, appVirtualPath)))
                return true;
        }
    }
    return false;
}

std::optional<std::vector<std::string>> HandlerMatch::SplitVerbs(std::string_view verb)
{
    if (QelCommon::ConfigText::Trim(verb) == "*")
        return std::nullopt;
    std::vector<std::string> verbs;
    for (const auto part : QelCommon::ConfigText::Split(verb, ",", true))
        verbs.emplace_back(QelCommon::ConfigText::Trim(part));
    return verbs;
}

bool HandlerMatch::VerbMatches(const HandlerEntry& handler, std::string_view verb)
{
    const auto verbs = SplitVerbs(handler.Verb);
    if (!verbs)
        return true;
    // Verbs compare exactly, so a listed "get" does not claim "GET".
    for (const auto& v : *verbs)
        if (v == verb)
            return true;
    return false;
}

}  // namespace QelAspd::Hosting
