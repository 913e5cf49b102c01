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

    // The regular file at path; none when it is missing or not a file.
    static std::optional<FileStat> Of(const std::string& path);

    bool SameFile(const FileStat& other) const noexcept
    {
        return Size == other.Size && MtimeSec == other.MtimeSec && MtimeNsec == other.MtimeNsec &&
               Inode == other.Inode && Device == other.Device;
    }
};

}  // namespace QelHttpd
