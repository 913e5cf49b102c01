// System-log lines to a log daemon that may be busy. A line the daemon's
// full queue does not take is tried again, for a short while in all, so a
// burst of lines reaches the daemon whole without holding a request for
// long; a line still not taken is counted, and the count goes to the
// daemon with the next line it takes, or when the owner's timed check
// finds it taking datagrams again. Any thread may write.
#pragma once

#include "common/QelMessageSender.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace QelAspd {

class SystemLogSender {
public:
    using Result = QelCommon::QelMessageSender::SendResult;
    // How long one line may wait for a busy daemon, in all.
    static constexpr std::chrono::milliseconds kBusyBudget{20};

    // origin names the writer in the count's line.
    SystemLogSender(QelCommon::QelMessageSender& sender, std::string origin);

    // Sent; NoDaemon (nothing counted: the caller writes the line
    // elsewhere); or Busy/NotSent, the line counted.
    Result Write(std::string_view line);
    // The count of lines not sent, sent without waiting; false while one is
    // left (the daemon still does not take it).
    bool SendUnsentCount();
    uint64_t Unsent() const noexcept { return _unsent.load(std::memory_order_relaxed); }
    // The line that carries a count.
    std::string CountLine(uint64_t count) const;

private:
    QelCommon::QelMessageSender& _sender;
    const std::string _origin;
    std::atomic<uint64_t> _unsent{0};
};

}  // namespace QelAspd
