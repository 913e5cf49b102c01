// The sections of an application's web.config that the runtime serves,
// read once per application context: the response encoding, the
// custom-errors mode, the handler list and the hosting environment. No file means no sections; a
// file that is not well-formed XML gives no sections either, and one
// system-log line says why.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace QelAspd::Hosting {

struct HandlerEntry {
    std::string Path;
    std::string Verb;
    std::string Type;
};

class WebConfiguration {
public:
    using LogSink = std::function<void(const std::string&)>;

    static WebConfiguration Load(const std::string& file, const LogSink& log);

    // system.web/globalization: responseEncoding as written; none without
    // the section.
    std::optional<std::string> ResponseEncoding;
    // system.web/customErrors: mode as written; none without the section.
    std::optional<std::string> CustomErrorsMode;
    // system.web/httpHandlers: the add entries in order; none without the
    // section.
    std::optional<std::vector<HandlerEntry>> HttpHandlers;
    // system.web/hostingEnvironment: shadowCopyBinAssemblies (true unless
    // it says "false"); none without the section. Kept, nothing acts on it.
    std::optional<bool> ShadowCopyBinAssemblies;
    // The file exists but is not well-formed XML (Load has said so).
    bool Malformed = false;

    // The web name of a known encoding ("utf-8", "iso-8859-1", ...); none
    // for a name the runtime does not know.
    static std::optional<std::string> EncodingWebName(const std::string& name);
};

}  // namespace QelAspd::Hosting
