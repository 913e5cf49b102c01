// Archives of rotated site logs: the old log content, gzip-compressed, in
// a file beside the log named "<log>.<yyMMdd-HH>.gz" after the local time
// of the rotation, or "<log>.<yyMMdd-HH>.<n>.gz" when that name is taken.
// A rotation first sets the log aside under a hidden name beside it
// ".<site>.rotated.<n>", from which the archive is made.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace QelLogServer::LogArchive {

// counter 0 gives the plain name; 1, 2, ... the numbered ones.
std::string ArchiveName(std::string_view logPath, const std::tm& localTime, int counter);
// The temporary file the archive is written to before it takes its name.
// It starts with '.', which no site name does, so it never meets a log.
std::string TemporaryName(std::string_view logPath);

// The n-th name a log is set aside under (n from 1).
std::string SetAsideName(std::string_view logPath, int n);
// Renames the log to the first free set-aside name, never replacing a
// file; the new name, or nothing (errno kept in Libc::LastErrno()).
std::optional<std::string> SetAside(const std::string& logPath);
// The set-aside files of a log that exist, in the order they were made.
std::vector<std::string> SetAsideFiles(const std::string& logPath);

// Writes the gzip stream of everything in the open file `content` to the
// temporary file (created exclusively), syncs it and renames it to the
// first free archive name, never replacing a file. The archive's path, or
// nothing after reporting the failure on standard error (the temporary
// file is then removed).
std::optional<std::string> Write(const std::string& logPath, int content, const std::tm& localTime);

}  // namespace QelLogServer::LogArchive
