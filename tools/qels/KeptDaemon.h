// A daemon the launcher keeps running while the installation runs (QelLogd,
// QelStated): when it ends it is reaped, the console says so, and it is
// started again as RestartBackoff says, each time with the same extra
// variables.
#pragma once

#include "tools/qels/ChildProcess.h"
#include "tools/qels/RestartBackoff.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace Qels {

class KeptDaemon {
public:
    using Environment = std::vector<std::pair<std::string, std::string>>;

    // name is the console's; lost says what a kill at the stop's bound loses.
    KeptDaemon(std::string name, std::string path, Environment env, std::string lost);

    // Starts it (the console gives its pid). Throws when fork fails.
    void Start();
    bool Started() const noexcept { return _child.has_value(); }
    ChildProcess& Child() { return *_child; }
    // Reaps it when it has ended, says so, and starts it again when due.
    void Keep();
    // The orderly stop, bounded by timeoutMs; the console names a kill at
    // the bound. True when it had to be killed.
    bool Stop(int timeoutMs);
    // Whether it ended otherwise than in order (or never got to run again),
    // so that what it leaves behind is its launcher's to clear.
    bool EndedUnclean() const;

private:
    std::string _name;
    std::string _path;
    Environment _env;
    std::string _lost;
    std::optional<ChildProcess> _child;
    RestartBackoff _backoff;
    // When an ended daemon is to start again.
    std::optional<RestartBackoff::Clock::time_point> _due;
    bool _killed = false;
};

}  // namespace Qels
