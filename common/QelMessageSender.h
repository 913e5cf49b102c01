// The client side of the log daemon: system-log texts and batches of
// site-log lines, one datagram each, sent to the daemon's abstract unix
// socket. Nothing is reported but whether a datagram was handed over.
//
// A daemon that is busy (its queue full) is waited for, up to the send
// time-out, by the senders that may wait: the access log's flushers on
// pool threads. Everything else never waits. A daemon that is absent (no
// such socket, connection refused) costs one failed call and nothing
// more: the next record tries again, so a daemon that comes back gets the
// records from then on. What a record that was not sent becomes is the
// caller's choice.
//
// Datagram (integers unsigned, big-endian):
//   [0] type: 1 = system-log text, 2 = site-log data
//   [1] site-name length N (0 for type 1, 1..255 for type 2)
//   [2..3] payload length L (at most 65535)
//   [4..4+N) site name (UTF-8), then L payload bytes; nothing follows.
#pragma once

#include "common/UniqueFd.h"

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace QelCommon {

class QelMessageSender {
public:
    static constexpr std::string_view kDaemonAddress = "@qellog_socket";
    // Where CleanMe sends its one notice.
    static constexpr std::string_view kCleanAddress = "@qelmsg_socket";
    static constexpr long kSocketTimeoutMs = 3000;
    static constexpr std::size_t kMaxPayload = 65535;
    static constexpr std::size_t kMaxSiteName = 255;
    static constexpr uint8_t kSystemLog = 1;
    static constexpr uint8_t kSiteLog = 2;

    enum class SendResult {
        Sent,
        // No daemon is bound to the address.
        NoDaemon,
        // The daemon's queue is full: it may take the datagram soon.
        Busy,
        // Nothing to send, or a datagram the socket refused.
        NotSent,
    };

    // The send time-out, which bounds each wait for a busy daemon, of the
    // senders made afterwards (tests shorten it).
    static void SetSendTimeoutMs(long ms) noexcept;

    QelMessageSender();
    // Another daemon address (as for UnixSocketApis::CreateSockaddr_un), for
    // tests.
    explicit QelMessageSender(std::string_view daemonAddress);
    ~QelMessageSender();
    QelMessageSender(const QelMessageSender&) = delete;
    QelMessageSender& operator=(const QelMessageSender&) = delete;

    // One type-1 datagram; an empty text sends nothing. A text longer than
    // 65535 bytes is cut at the last UTF-8 character boundary within them.
    // Never waits: safe on a request's path.
    SendResult WriteSystemLog(std::string_view msg);
    // The same for a thread that may wait for a busy daemon; true when the
    // datagram was handed over.
    bool WriteSystemLogWaiting(std::string_view msg);
    // One type-2 datagram with the first min(size, msg length) bytes; the
    // site name is cut to its first 255 bytes. Nothing for an empty name,
    // an empty msg or size 0. Waits for a busy daemon (never call it on a
    // request's path); true when the datagram was handed over.
    bool WriteSiteLog(std::string_view webSiteName, std::span<const uint8_t> msg, uint16_t size);
    bool WriteSiteLog(std::string_view webSiteName, std::string_view msg, uint16_t size);

    // Sends one ASCII notice, "CleanMe:<pid>:<pid>" with this process's id,
    // to kCleanAddress, without waiting; true when it was handed over. Nothing in the programs calls it.
    bool CleanMe();
    // The notice CleanMe sends for a process id.
    static std::string CleanMeText(int pid);

    // UTC milliseconds since 1970.
    static long NowTimeMsc() noexcept;
    // The sender's unbound datagram socket; -1 when it could not be opened.
    int Handle() const noexcept { return _socket_local.Get(); }
    // The payload length of a UTF-8 text: all of it up to 65535 bytes, else
    // the longest prefix that ends on a character boundary.
    static std::size_t Utf8PayloadLength(std::string_view text) noexcept;

private:
    SendResult SystemLog(std::string_view msg, bool mayWait);
    SendResult Send(std::span<const uint8_t> head, std::span<const uint8_t> payload, bool mayWait);

    UniqueFd _socket_local;
    std::vector<uint8_t> _daemonAddress;
    // Serialises the senders that wait; the others never take it.
    std::mutex _lock;
};

}  // namespace QelCommon
