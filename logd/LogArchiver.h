// Archives rotated site logs on a thread of its own, so that the receive
// thread never waits for compression or archive writes: a rotation only
// sets the log aside under a hidden name (LogArchive::SetAside) and hands
// it over. The archiver compresses it into the archive, makes that durable
// and only then removes the set-aside file; one that cannot be archived
// stays where it is. Set-aside files left by an earlier run are archived
// when the daemon starts.
#pragma once

#include <condition_variable>
#include <ctime>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

namespace QelLogServer {

struct RotatedLog {
    std::string setAside;
    std::string logPath;
    // The local time of the rotation, for the archive's name.
    std::tm localTime{};
};

class LogArchiver {
public:
    LogArchiver();
    ~LogArchiver();
    LogArchiver(const LogArchiver&) = delete;
    LogArchiver& operator=(const LogArchiver&) = delete;

    // Queues the job; after Finish it is archived on the calling thread.
    void Add(RotatedLog job);
    // Queues the set-aside files of the log left by an earlier run.
    void AddLeftovers(const std::string& logPath);
    // Archives every job handed in so far, then ends the thread.
    void Finish();
    // Returns once every job handed in so far is done.
    void WaitIdle();

    // One job, on the calling thread; false (reported on standard error)
    // when the set-aside file had to stay.
    static bool Archive(const RotatedLog& job);

private:
    void Run();

    std::mutex _lock;
    std::condition_variable _wake;
    std::condition_variable _idle;
    std::deque<RotatedLog> _jobs;
    bool _busy = false;
    bool _finishing = false;
    bool _ended = false;
    std::thread _thread;
};

}  // namespace QelLogServer
