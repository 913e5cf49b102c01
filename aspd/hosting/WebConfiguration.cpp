/*
 * Reads four sections of a web.config into optional fields and turns encoding names into their web
 * names. Load builds a fresh object on each call and keeps no shared state; a file that cannot be
 * loaded is reported through Malformed and the log sink. The encoding text is stored unchecked,
 * and EncodingWebName is the separate step that tells whether a name is known.
 */
#include "aspd/hosting/WebConfiguration.h"

#include "common/ConfigText.h"

#include <pugixml.hpp>

#include <array>
#include <utility>

namespace QelAspd::Hosting {

WebConfiguration WebConfiguration::Load(const std::string& file, const LogSink& log)
{
    WebConfiguration config;
    if (file.empty())
        return config;
    pugi::xml_document doc;
    const pugi::xml_parse_result parsed = doc.load_file(file.c_str());
    // An absent file is normal and stays silent; other load failures set Malformed below.
    if (parsed.status == pugi::status_file_not_found)
        return config;
    if (!parsed) {
        config.Malformed = true;
        if (log)
            log("* Error: QelAspd: the configuration file " + file + " cannot be read: " + parsed.description() +
                " (offset " + std::to_string(parsed.offset) + "); it is ignored.");
        return config;
    }
    const pugi::xml_node web = doc.child("configuration").child("system.web");
    if (const auto g = web.child("globalization"))
        config.ResponseEncoding = g.attribute("responseEncoding").value();
    if (const auto e = web.child("customErrors"))
        config.CustomErrorsMode = e.attribute("mode").value();
    if (const auto h = web.child("hostingEnvironment")) {
        // A missing attribute reads as an empty string, which is not "false", so the section alone
        // yields true.
        const std::string_view text = QelCommon::ConfigText::Trim(h.attribute("shadowCopyBinAssemblies").value());
        config.ShadowCopyBinAssemblies = !QelCommon::ConfigText::EqualsNoCase(text, "false");
    }
    if (const auto h = web.child("httpHandlers")) {
        // The list exists as soon as the section does, so an empty section gives an empty list
        // rather than none.
        auto& list = config.HttpHandlers.emplace();
        for (const auto add : h.children("add"))
            list.push_back({add.attribute("path").value(), add.attribute("verb").value(), add.attribute("type").value()});
    }
    return config;
}

std::optional<std::string> WebConfiguration::EncodingWebName(const std::string& name)
{
    static const std::array<std::pair<std::string_view, std::string_view>, 12> kNames{{
        {"utf-8", "utf-8"},
        {"utf8", "utf-8"},
        {"us-ascii", "us-ascii"},
        {"ascii", "us-ascii"},
        {"iso-8859-1", "iso-8859-1"},
        {"latin1", "iso-8859-1"},
        {"windows-1252", "windows-1252"},
        {"utf-16", "utf-16"},
        {"unicode", "utf-16"},
        {"utf-16be", "utf-16BE"},
        {"gb2312", "gb2312"},
        {"gbk", "gbk"},
    }};
    // The aliases are in lower case, so " Latin1 " becomes "latin1" and yields "iso-8859-1".
    const std::string key = QelCommon::ConfigText::ToLower(QelCommon::ConfigText::Trim(name));
    for (const auto& [alias, web] : kNames)
        if (alias == key)
            return std::string(web);
    return std::nullopt;
}

}  // namespace QelAspd::Hosting
