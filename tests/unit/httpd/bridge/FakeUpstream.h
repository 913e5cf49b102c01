// A scripted upstream on loopback for the relay tests: each accepted
// connection runs the test's script on its own thread; every wait is
// bounded, and the destructor ends all of them.
#pragma once

#include "support/LoopbackSockets.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <vector>

namespace BridgeTest {

using namespace std::chrono_literals;
using QelCommon::UniqueFd;

// One blocking connection with bounded reads and writes.
class Peer {
public:
    explicit Peer(UniqueFd fd) : fd_(std::move(fd)) {}

    int Fd() const { return fd_.Get(); }

    // Returns true once all bytes are handed to the kernel, not when the other side has read them;
    // empty text succeeds at once.
    bool Send(std::string_view text)
    {
        size_t off = 0;
        while (off < text.size()) {
            pollfd p{fd_.Get(), POLLOUT, 0};
            // Waits up to 5 s for room before each piece.
            if (::poll(&p, 1, 5000) != 1)
                return false;
            // Without MSG_NOSIGNAL, a send to a closed peer would raise SIGPIPE and end the test
            // process instead of returning an error.
            const ssize_t n = ::send(fd_.Get(), text.data() + off, text.size() - off, MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            off += size_t(n);
        }
        return true;
    }

    // Bytes that arrive within `wait`: the first that come, or with
    // `until`, everything up to the point where it is in what was read
    // (or the peer closed).
    std::string Read(std::chrono::milliseconds wait, std::string_view until = {})
    {
        std::string got;
        const auto deadline = std::chrono::steady_clock::now() + wait;
        char buf[65536];
        for (;;) {
            // The time left shrinks over all rounds, so trickling bytes can't extend the wait.
            // Less than 1 ms truncates to 0 and stops here, which also keeps a negative timeout,
            // an endless wait, from poll.
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                break;
            pollfd p{fd_.Get(), POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) != 1)
                break;
            const ssize_t n = ::recv(fd_.Get(), buf, sizeof buf, 0);
            // A receive error such as a reset counts as closed too; a time-out does not.
            if (n <= 0) {
                closed_ = true;
                break;
            }
            got.append(buf, size_t(n));
            // Searches everything read so far, so a marker split over two receives is found. Bytes
            // that came after the marker are returned with it.
            if (until.empty() || got.find(until) != std::string::npos)
                break;
        }
        return got;
    }

    // Reads until the peer closes (bounded).
    std::string ReadToClose(std::chrono::milliseconds wait = 5000ms)
    {
        std::string got;
        const auto deadline = std::chrono::steady_clock::now() + wait;
        // Each Read without a marker returns after its first bytes, so the loop repeats it with
        // what remains of the one deadline.
        while (!closed_ && std::chrono::steady_clock::now() < deadline)
            got += Read(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
        return got;
    }

    // Only a read notices the close; until then this stays false even if the peer has gone.
    bool Closed() const { return closed_; }

private:
    UniqueFd fd_;
    bool closed_ = false;
};

class FakeUpstream {
public:
    using Script = std::function<void(Peer&)>;

    explicit FakeUpstream(Script script) : script_(std::move(script))
    {
        // The listener and port must be set before the thread starts, as AcceptLoop polls the
        // listener at once.
        listener_ = TestSupport::LoopbackListener();
        port_ = TestSupport::PortOf(listener_.Get());
        acceptor_ = std::thread([this] { AcceptLoop(); });
    }

    ~FakeUpstream()
    {
        // The acceptor is joined first, so no handler can be added while the handlers are joined.
        // Each join waits for its script to return by itself.
        stop_ = true;
        acceptor_.join();
        for (auto& t : handlers_)
            t.join();
    }

    uint16_t Port() const { return port_; }
    int Accepted() const { return accepted_.load(); }

    // Scripts call this from their handler threads while the test may be reading, hence the lock
    // here and in Received, which hands out a copy.
    void Record(std::string text)
    {
        std::lock_guard g(lock_);
        received_.push_back(std::move(text));
    }
    std::vector<std::string> Received()
    {
        std::lock_guard g(lock_);
        return received_;
    }

private:
    void AcceptLoop()
    {
        while (!stop_) {
            pollfd p{listener_.Get(), POLLIN, 0};
            // The short wait lets the loop see stop_ within about 50 ms when nobody connects.
            if (::poll(&p, 1, 50) != 1)
                continue;
            UniqueFd fd(::accept4(listener_.Get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (!fd)
                continue;
            accepted_++;
            // The lambda owns the descriptor and is mutable so that it can move it into the Peer,
            // whose end closes the connection when the script returns.
            handlers_.emplace_back([this, fd = std::move(fd)]() mutable {
                Peer peer(std::move(fd));
                script_(peer);
            });
        }
    }

    Script script_;
    UniqueFd listener_;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> accepted_{0};
    std::thread acceptor_;
    std::vector<std::thread> handlers_;
    std::mutex lock_;
    std::vector<std::string> received_;
};

}  // namespace BridgeTest
