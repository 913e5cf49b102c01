// Whether a stream socket file at a path is served: a non-blocking connect
// tells a listener that runs (accepted, or its backlog is full) from a file
// that a process left behind when it ended (refused).
#pragma once

#include <string>

namespace QelCommon::UnixSocketProbe {

enum class State {
    Live,        // a process listens on it
    LeftBehind,  // nobody listens: the file may be replaced
    Absent,      // no file at the path
    Unknown,     // the connect failed otherwise (permission, not a socket)
};

// path is a file path, not an abstract name.
State Probe(const std::string& path);

}  // namespace QelCommon::UnixSocketProbe
