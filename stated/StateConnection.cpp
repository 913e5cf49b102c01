#include "stated/StateConnection.h"

#include "common/Libc.h"

#include <cerrno>
#include <new>
#include <poll.h>
#include <sys/socket.h>

namespace QelState {

using QelCommon::Libc;

short StateConnection::Events() const noexcept { return _sent < _out.size() ? POLLOUT : POLLIN; }

bool StateConnection::OnEvents(short revents, ItemStore& store, int64_t nowMs)
{
    if (revents & (POLLERR | POLLNVAL))
        return false;
    if (_sent < _out.size()) {
        if ((revents & (POLLOUT | POLLHUP)) == 0)
            return true;
        if (!Send())
            return false;
        if (_sent < _out.size())
            return true;
        // A connection that sent a broken frame ends once its answers are out;
        // otherwise the requests that waited behind the answers are taken up.
        return !_broken && Answer(store, nowMs);
    }
    if (revents & (POLLIN | POLLHUP))
        return Receive(store, nowMs);
    return true;
}

bool StateConnection::Receive(ItemStore& store, int64_t nowMs)
{
    const auto space = _reader.Space();
    if (space.empty())
        return Answer(store, nowMs);
    ssize_t n;
    do {
        n = Libc::recv(_fd.Get(), space.data(), space.size(), MSG_DONTWAIT);
    } while (n < 0 && Libc::LastErrno() == EINTR);
    if (n < 0)
        return Libc::LastErrno() == EAGAIN || Libc::LastErrno() == EWOULDBLOCK;
    if (n == 0)
        return false;
    _reader.Commit(static_cast<std::size_t>(n));
    return Answer(store, nowMs);
}

bool StateConnection::Answer(ItemStore& store, int64_t nowMs)
{
    Request request;
    for (;;) {
        switch (_reader.Next(request)) {
        case FrameReader::Result::NeedMore:
            return _sent >= _out.size() || Send();
        case FrameReader::Result::Broken:
            // The requests before the broken frame were carried out: their
            // answers go out before the connection closes, so the client
            // learns what took effect.
            _broken = true;
            return Send() && _sent < _out.size();
        case FrameReader::Result::Ready:
            break;
        }
        _lastFrameMs = nowMs;
        switch (request.op) {
        case Op::Set: {
            // Out of memory while storing is answered like a full store;
            // the store keeps what it had.
            bool stored = false;
            try {
                stored = store.Set(request.key, request.value);
            } catch (const std::bad_alloc&) {
            }
            AppendAnswer(_out, stored ? Status::Done : Status::Full);
            break;
        }
        case Op::Get:
            if (const auto* value = store.Get(request.key))
                AppendAnswer(_out, Status::Done, *value);
            else
                AppendAnswer(_out, Status::NotFound);
            break;
        case Op::Remove:
            AppendAnswer(_out, store.Remove(request.key) ? Status::Done : Status::NotFound);
            break;
        }
        // Stop taking requests while a frame's worth of answers waits.
        if (_out.size() - _sent >= kMaxFrame) {
            if (!Send())
                return false;
            if (_sent < _out.size())
                return true;
        }
    }
}

bool StateConnection::Send()
{
    while (_sent < _out.size()) {
        const ssize_t n = Libc::send(_fd.Get(), _out.data() + _sent, _out.size() - _sent, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n < 0) {
            if (Libc::LastErrno() == EINTR)
                continue;
            return Libc::LastErrno() == EAGAIN || Libc::LastErrno() == EWOULDBLOCK;
        }
        _sent += static_cast<std::size_t>(n);
    }
    _out.clear();
    _sent = 0;
    return true;
}

}  // namespace QelState
