// What one stat of a regular file says, carried from the URL map to the
// static-file worker so a request stats its file once. Inode, size and
// modification time (to the nanosecond) tell a changed file apart.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace QelHttpd {

struct FileStat {
    int64_t Size = 0;
    int64_t MtimeSec = 0;
    int64_t MtimeNsec = 0;
    uint64_t Inode = 0;
    uint64_t Device = 0;

    // The regular file at path; none when it cannot be stat'ed or is not a
    // regular file. error, when given, then gets the stat's errno, or
    // EISDIR for a directory and EINVAL for any other kind of file.
    static std::optional<FileStat> Of(const std::string& path, int* error = nullptr);
    // The same for the file an open descriptor stands for.
    static std::optional<FileStat> OfOpen(int fd, int* error = nullptr);

    bool SameFile(const FileStat& other) const noexcept
    {
        return Size == other.Size && MtimeSec == other.MtimeSec && MtimeNsec == other.MtimeNsec &&
               Inode == other.Inode && Device == other.Device;
    }
};

}  // namespace QelHttpd
