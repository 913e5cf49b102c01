// Gives memory back after a load, from the control loop's timed pass: the
// buffer pools drop what has lain idle for a minute; after that, or after
// pool threads ended, the allocator hands its free pages to the system,
// only while no connection is open, because that walk locks each arena in
// turn.
#pragma once

namespace QelHttpd {

class MemoryGiveBack {
public:
    // One timed pass of the control loop.
    static void Tick();
};

}  // namespace QelHttpd
