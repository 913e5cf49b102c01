// File operations shared by the log writers. Log files are created 0640
// and never through a symbolic link; failures are reported on standard
// error, because the daemon has no other place to tell about its own files.
#pragma once

#include "common/UniqueFd.h"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace QelLogServer::LogFileIo {

inline constexpr int kFileMode = 0640;
inline constexpr int kDirectoryMode = 0750;

// Opens path for writing (O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC plus
// extraFlags), creating its directory first when that is missing. Invalid
// on failure, with errno kept in Libc::LastErrno().
QelCommon::UniqueFd OpenForWrite(const std::string& path, int extraFlags = 0);
// Creates directory and its missing parents; true when it exists afterwards.
bool EnsureDirectory(const std::string& directory);
// Writes every byte, going on after short writes and EINTR; false on error
// (a short write that cannot go on sets ENOSPC).
bool WriteAll(int fd, std::span<const uint8_t> bytes);
// Cuts the file back to length after a write that failed part-way, so no
// torn record stays for the next write to run into. Never lengthens it;
// false when the file could not be cut or is shorter than length (it was
// changed by someone else).
bool CutBack(int fd, int64_t length);
// The length of the file's whole lines: a file that does not end with a
// line feed (a daemon killed mid-write) is cut back to just after its last
// one. -1 on error, with errno kept.
int64_t CutToWholeLines(int fd);
// The records in bytes: one per line feed, and one for text after the last.
uint64_t CountRecords(std::span<const uint8_t> bytes) noexcept;
// The whole content of an open file, read from offset 0; false on error.
bool ReadAll(int fd, std::string& content);
// Syncs the directory that holds path, so a rename in it is durable.
void SyncDirectoryOf(const std::string& path);
// One line "QelLogd: <what> <path>: <error text>" on standard error.
void ReportError(std::string_view what, std::string_view path, int error);

// A log that holds records it could not write calls DropsBegan once, and
// DropsEnded once their count is reported. The console hears once per
// episode (while any log holds such a count) that records are dropped.
void DropsBegan(std::string_view path);
void DropsEnded();

}  // namespace QelLogServer::LogFileIo
