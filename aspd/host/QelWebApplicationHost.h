// Creates one application context for the site and its host inside it: the
// site id names the context; the application base, module directory,
// web.config and the context's own temporary directory (a fresh leaf below
// the worker's directory) make its set-up; the data items tell the runtime
// and the host where the application lives.
#pragma once

#include "aspd/requests/AspxSettings.h"
#include "aspd/requests/IAspxApplicationHost.h"

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace QelAspd {

class QelWebApplicationHost {
public:
    // The three spellings of the module directory looked for first.
    static constexpr std::array<std::string_view, 3> kBinNames{"bin", "Bin", "BIN"};
    static constexpr std::string_view kWebConfigName = "web.config";
    // The leaf of each context's temporary directory: this and six
    // characters of mkdtemp.
    static constexpr std::string_view kContextDirPrefix = "ctx-";

    struct Options {
        // The worker's own temporary directory: every context gets a leaf
        // of its own below it. Required.
        std::string WorkerDirectory;
        AspxCore::HostOptions Host;
    };

    // Raises std::invalid_argument for an empty site name or physical
    // directory; any failure to create the context passes to the caller.
    static std::shared_ptr<AspxCore::IAspxApplicationHost> CreateApplicationHost(const std::string& siteName,
                                                                                const std::string& virtualDir,
                                                                                const std::string& physicalDir,
                                                                                const Options& options);

    // The configuration file of dir: "web.config" itself, else the first
    // name that equals it whatever its case, in sorted order; only regular
    // files count. Empty for none (or an empty or missing dir).
    static std::string FindWebConfig(const std::string& dir);
    // Creates path with its missing parents (mode 0700), one caller at a
    // time over the process; true. File-system errors are raised.
    static bool CreateDirectory(const std::string& path);
    // The runtime's own names for module directories, when it has them.
    static std::optional<std::vector<std::string>> GetHttpApplicationBinDirs();
    // Inside the new context: shadow copying as web.config's
    // hostingEnvironment says (on without the section), and the runtime
    // told that it is hosted, under the application id as site name.
    static void SetHostingEnvironment();
};

}  // namespace QelAspd
