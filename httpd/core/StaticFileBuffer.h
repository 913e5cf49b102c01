// The process-wide cache of small static files, reduced to the sweep the
// control loop calls every 3 s until the cache itself takes its place.
#pragma once

namespace QelHttpd {

class StaticFileBuffer {
public:
    // Drops entries past their age; nothing is cached yet.
    static void CheckTimeout() {}
};

}  // namespace QelHttpd
