// One client connection of the session-state service: reads request frames,
// runs them against the item store and queues the answers. While answers
// wait to be sent, no more requests are read, so a client that does not
// read cannot make the service buffer without limit.
#pragma once

#include "common/UniqueFd.h"
#include "stated/ItemStore.h"
#include "stated/StateProtocol.h"

#include <cstdint>
#include <vector>

namespace QelState {

class StateConnection {
public:
    explicit StateConnection(QelCommon::UniqueFd fd) : _fd(std::move(fd)) {}

    int Fd() const noexcept { return _fd.Get(); }
    // The poll events the connection waits for now.
    short Events() const noexcept;
    // Handles what poll reported; false when the connection is to be closed
    // (peer closed, error, broken frame).
    bool OnEvents(short revents, ItemStore& store);

private:
    bool Receive(ItemStore& store);
    bool Send();
    // Answers the whole requests received so far; false on a broken frame.
    bool Answer(ItemStore& store);

    QelCommon::UniqueFd _fd;
    FrameReader _reader;
    std::vector<uint8_t> _out;
    std::size_t _sent = 0;
};

}  // namespace QelState
