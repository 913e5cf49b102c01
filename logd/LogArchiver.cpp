/*
 * Runs one worker thread that takes rotated logs from a queue, has each written as an archive and
 * then deletes its set-aside file. The mutex guards the queue and the three state flags, and is
 * released while a job is compressed, so Add stays quick. Finish lets the worker drain the queue
 * before it joins it; jobs added later are archived by the caller itself.
 */
#include "logd/LogArchiver.h"

#include "common/Libc.h"
#include "common/UnhandledException.h"
#include "common/UniqueFd.h"
#include "logd/LogArchive.h"
#include "logd/LogClock.h"
#include "logd/LogFileIo.h"

#include <cerrno>
#include <fcntl.h>
#include <new>
#include <sys/stat.h>
#include <unistd.h>

namespace QelLogServer {

using QelCommon::Libc;
using QelCommon::UniqueFd;

LogArchiver::LogArchiver()
{
    // Started in the constructor body, when the mutex, the conditions and the flags that Run uses
    // already exist.
    _thread = std::thread([this] { QelCommon::UnhandledException::Guard([this] { Run(); }); });
}

LogArchiver::~LogArchiver() { Finish(); }

void LogArchiver::Add(RotatedLog job)
{
    {
        std::lock_guard lock(_lock);
        if (!_finishing) {
            _jobs.push_back(std::move(job));
            _wake.notify_one();
            return;
        }
    }
    // Reached only after Finish has begun, when the worker may be gone. The lock is already
    // released, and job was not moved from.
    Archive(job);
}

void LogArchiver::AddLeftovers(const std::string& logPath)
{
    for (std::string& path : LogArchive::SetAsideFiles(logPath)) {
        struct stat st {};
        // The file's last modification stands in for the rotation time, which is not stored; if
        // stat fails, the present time is used.
        const std::time_t when = ::stat(path.c_str(), &st) == 0 ? st.st_mtime : std::time(nullptr);
        Add(RotatedLog{std::move(path), logPath, LocalTime(when)});
    }
}

void LogArchiver::Finish()
{
    {
        std::lock_guard lock(_lock);
        _finishing = true;
        _wake.notify_one();
    }
    // A second call, such as the destructor's after an explicit Finish, finds nothing to join.
    if (_thread.joinable())
        _thread.join();
}

void LogArchiver::WaitIdle()
{
    std::unique_lock lock(_lock);
    // An empty queue is not enough, as the last job may still be running; _busy covers it.
    _idle.wait(lock, [this] { return (_jobs.empty() && !_busy) || _ended; });
}

void LogArchiver::Run()
{
    std::unique_lock lock(_lock);
    for (;;) {
        _wake.wait(lock, [this] { return !_jobs.empty() || _finishing; });
        // The queue is tested before the thread ends, so _finishing alone never drops a queued
        // job.
        if (_jobs.empty()) {
            _ended = true;  // finishing, and nothing is left
            _idle.notify_all();
            return;
        }
        RotatedLog job = std::move(_jobs.front());
        _jobs.pop_front();
        // Set before the lock is released; otherwise WaitIdle could see an empty queue and return
        // while this job is still being archived.
        _busy = true;
        lock.unlock();
        Archive(job);
        lock.lock();
        _busy = false;
        if (_jobs.empty())
            _idle.notify_all();
    }
}

bool LogArchiver::Archive(const RotatedLog& job)
{
    {
        // Compressed a piece at a time: the size of the log costs no memory.
        UniqueFd content(Libc::Open(job.setAside.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC, 0));
        // O_NOFOLLOW makes the open fail if the set-aside name is a symbolic link.
        if (!content) {
            LogFileIo::ReportError("cannot read for rotation", job.setAside, Libc::LastErrno());
            return false;
        }
        try {
            if (!LogArchive::Write(job.logPath, content.Get(), job.localTime))
                return false;
        } catch (const std::bad_alloc&) {
            // The set-aside file stays for the next start.
            LogFileIo::ReportError("cannot archive", job.setAside, ENOMEM);
            return false;
        }
    }
    // The archive is durable: the set-aside copy may go.
    if (::unlink(job.setAside.c_str()) != 0) {
        LogFileIo::ReportError("cannot remove", job.setAside, errno);
        return false;
    }
    // Syncing the directory makes the removal durable too, so that the next start does not archive
    // the same log again.
    LogFileIo::SyncDirectoryOf(job.setAside);
    return true;
}

}  // namespace QelLogServer
