// The main server's state and its two halves: the launcher channel (the
// main configuration file, control frames, the ping reply) and the site
// loading and stop. Everything here runs on the main thread unless noted.
//
// The first use of the class (EnsureStarted, called by every entry point
// below that needs it) starts the network engine and the native engine.
#pragma once

#include <atomic>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace QelHttpd {

class HttpdMain {
public:
    // What qel.conf says to the main server.
    struct MainConfig {
        std::string SiteConfigDir;  // full path, ends in '/'
        int32_t MaxConnPerIp = 0;   // 0..2000, 0 = no limit
        // One line per key that no program reads, naming file and line.
        std::vector<std::string> Warnings;
    };

    // ---- process-wide state ----
    static inline std::atomic<bool> IsRunning{false};
    static inline std::atomic<bool> IsStopping{false};
    static const std::string& SiteConfigDir() noexcept;
    static int32_t MaxConnPerIp() noexcept { return s_maxConnPerIp.load(std::memory_order_relaxed); }
    // Listeners are dual-stack IPv6 sockets.
    static constexpr bool OnlyIPv4 = false;

    // The static initialisation: starts the network engine and installs
    // the system log as its log sink. Runs once; a failed start throws.
    static void EnsureStarted();

    // ---- launcher channel ----
    // Reads root + "qel.conf" and sets SiteConfigDir and MaxConnPerIp.
    static void Initial();
    // The parse behind Initial, for any installation root. Throws the
    // reader's exception for a missing file and "Site configuration file
    // error: <file> has no SiteConfigDir" when "SiteConfigDir" is empty.
    static MainConfig ReadMainConfig(std::string_view root);
    // One control frame from the descriptor.
    static void OnParentNotify(int fd);
    // Fills buffer from fd; false at end of stream, on an error, or after
    // 600 empty retries in a row (1 ms apart).
    static bool ReadNotify(int fd, std::span<uint8_t> buffer);
    static void EchoPing(int fd);
    // Body of command 16: port (uint16 little-endian), then the site name.
    static void AddNewAppHostPort(std::span<const uint8_t> body);

    // The figures of the ping reply, refreshed at most once a minute.
    class ProcInfo {
    public:
        static void InfoUpdate();
        static int32_t MemoryMiB() noexcept { return s_memoryMiB.load(std::memory_order_relaxed); }
        static int32_t CpuSeconds() noexcept { return s_cpuSeconds.load(std::memory_order_relaxed); }

    private:
        static inline std::atomic<bool> s_measured{false};
        static inline std::atomic<int64_t> s_lastRefreshSec{0};
        static inline std::atomic<int32_t> s_memoryMiB{0};
        static inline std::atomic<int32_t> s_cpuSeconds{0};
    };

    // ---- sites and stop ----
    // Loads every site of SiteConfigDir; true, or throws.
    static bool Start();
    static void LoadSite(const std::string& siteName);
    static void UnloadSite(const std::string& siteName);
    // Command 2.
    static void StopApplication(const std::string& siteName);
    // Command 4: unload, then load again (the file is read anew). Throws
    // what the load throws; the site then stays unloaded.
    static void RestartApplication(const std::string& siteName);
    // Closes the listeners; heads that complete from then on are closed
    // without an answer, while the requests being routed or answered get
    // up to kStopWaitMs to end on their sites. Then the sites go, the
    // access log is sent, the engine closes and the process signals itself.
    static void Stop();
    static constexpr int kStopWaitMs = 5000;

private:
    static inline std::atomic<int32_t> s_maxConnPerIp{0};
};

}  // namespace QelHttpd
