// How this process's epoll instances hold a descriptor, as the kernel
// shows it in /proc/self/fdinfo.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <system_error>

namespace TestSupport {

// The events mask under which an epoll instance of this process holds fd
// (a one-shot registration that fired keeps only EPOLLONESHOT), or nothing
// when none holds it.
inline std::optional<uint32_t> RegisteredMask(int fd)
{
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", error)) {
        std::error_code linkError;
        if (std::filesystem::read_symlink(entry.path(), linkError) != "anon_inode:[eventpoll]")
            continue;
        std::ifstream info("/proc/self/fdinfo/" + entry.path().filename().string());
        std::string line;
        while (std::getline(info, line)) {
            int target = -1;
            unsigned events = 0;
            if (std::sscanf(line.c_str(), "tfd: %d events: %x", &target, &events) == 2 && target == fd)
                return events;
        }
    }
    return std::nullopt;
}

}  // namespace TestSupport
