// The program entry of QelHttpd: the start-up steps before the control
// loop, and the exit status.
#pragma once

namespace QelHttpd {

class HttpdEntry {
public:
    // 0 after an orderly end (or when started without the launcher), 1
    // when the start-up failed.
    static int Main();
};

}  // namespace QelHttpd
