// One client connection of the session-state service: reads request frames,
// runs them against the item store and queues the answers. While answers
// wait to be sent, no more requests are read, so a client that does not
// read cannot make the service buffer without limit. A broken frame ends
// the connection once the answers to the frames before it are sent. A
// connection that completes no request frame for the idle time is closed.
#pragma once

#include "common/UniqueFd.h"
#include "stated/ItemStore.h"
#include "stated/StateProtocol.h"

#include <cstdint>
#include <vector>

namespace QelState {

class StateConnection {
public:
    StateConnection(QelCommon::UniqueFd fd, int64_t nowMs) : _fd(std::move(fd)), _lastFrameMs(nowMs) {}

    int Fd() const noexcept { return _fd.Get(); }
    // The poll events the connection waits for now.
    short Events() const noexcept;
    // Handles what poll reported; false when the connection is to be closed
    // (peer closed, error, broken frame).
    bool OnEvents(short revents, ItemStore& store, int64_t nowMs);
    // No whole request frame has arrived for idleMs.
    bool IdleFor(int64_t idleMs, int64_t nowMs) const noexcept { return nowMs - _lastFrameMs >= idleMs; }

private:
    bool Receive(ItemStore& store, int64_t nowMs);
    bool Send();
    // Answers the whole requests received so far; false once a broken
    // frame's connection has nothing left to send.
    bool Answer(ItemStore& store, int64_t nowMs);

    QelCommon::UniqueFd _fd;
    FrameReader _reader;
    std::vector<uint8_t> _out;
    std::size_t _sent = 0;
    // A broken frame arrived: nothing more is read, the connection closes
    // when _out is sent.
    bool _broken = false;
    int64_t _lastFrameMs;
};

}  // namespace QelState
