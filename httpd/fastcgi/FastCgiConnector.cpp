#include "httpd/fastcgi/FastCgiConnector.h"

#include "common/UniqueFd.h"
#include "common/UnixSocketApis.h"
#include "engine/Immortal.h"
#include "httpd/fastcgi/FastCgiWorker.h"
#include "httpd/logging/Log.h"
#include "httpd/memory/ArrayPool.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <system_error>

namespace QelHttpd::FastCgi {

namespace {

using QelCommon::UniqueFd;
using QelCommon::UnixSocketApis;
using QelNetEngine::Sockets::QelSocket;

// Room for the largest record a responder can send; a body piece with its
// record header, padding and the closing empty record fits as well.
constexpr std::size_t kBufferSize = Record::kMaxWireSize;
static_assert(kBufferSize >= Record::WireSize(FastCgiConnector::kBodyPiece) + Record::kHeaderSize);

std::mutex g_limitsLock;
FastCgiConnector::Limits g_limits;

// Connection buffers are reused: a request's worth of responder output
// never goes back to the allocator. Never destroyed: pool threads may
// still take and return buffers while the process exits.
ArrayPool& BufferPool()
{
    static QelEpollEngine::Immortal<ArrayPool> pool(static_cast<int32_t>(kBufferSize));
    return *pool;
}

}  // namespace

FastCgiConnector::Limits FastCgiConnector::GetLimits() noexcept
{
    std::lock_guard lock(g_limitsLock);
    return g_limits;
}

void FastCgiConnector::SetLimits(const Limits& limits) noexcept
{
    std::lock_guard lock(g_limitsLock);
    g_limits = limits;
}

FastCgiConnector::FastCgiConnector(const std::string& unixPath, FastCgiWorker& worker)
    : worker_(worker), requestId_(worker.RequestId())
{
    const auto address = UnixSocketApis::CreateSockaddr_un(unixPath);
    Wrap(UnixSocketApis::ConnectStreamUnixSocket_Nonblock(address), QelCommon::QelNetAddress(unixPath));
}

void FastCgiConnector::ThrowConnectFailed(const std::string& host, int port, int error)
{
    if (UnixSocketApis::OutOfDescriptors(error))
        throw std::system_error(error, std::generic_category(),
                                "No socket for the FastCGI server " + host + ":" + std::to_string(port) +
                                    ". errno:" + std::to_string(error));
    throw std::runtime_error("Can't connect to the FastCGI server " + host + ":" + std::to_string(port) + ".");
}

FastCgiConnector::FastCgiConnector(const std::string& host, int port, FastCgiWorker& worker)
    : worker_(worker), requestId_(worker.RequestId())
{
    const int fd = UnixSocketApis::TcpConnect_Nonblock(host, port, kConnectTimeoutMsec);
    if (fd < 0)
        ThrowConnectFailed(host, port, errno);
    // 0 means the connect timed out; the socket refuses it with its message.
    // Both addresses are read from the descriptor: the host may be a name.
    Wrap(fd, {});
}

FastCgiConnector::FastCgiConnector(UniqueFd connected, FastCgiWorker& worker)
    : worker_(worker), requestId_(worker.RequestId())
{
    // Both addresses are read from the descriptor.
    Wrap(connected.Release(), {});
}

void FastCgiConnector::Wrap(int fd, QelCommon::QelNetAddress remote)
{
    UniqueFd owned(fd > 0 ? fd : -1);
    if (fd > 0)
        UnixSocketApis::SetNoDelay(fd, true);
    socket_ = QelSocket::CreateSocket(fd, {}, std::move(remote));
    owned.Release();
    buffer_ = BufferPool().Take();
}

FastCgiConnector::~FastCgiConnector()
{
    Close();
    BufferPool().Give(std::move(buffer_));
}

void FastCgiConnector::Close(bool exchangeOver) noexcept
{
    if (closed_)
        return;
    closed_ = true;
    if (!socket_)
        return;
    // Never reused for another request. The side that closes first keeps
    // the TIME_WAIT, and one per request would use up the local ports
    // toward a TCP responder; a unix socket has none and closes as ever.
    if (exchangeOver && !socket_->IsUnixSocket())
        socket_->CloseAbortive();
    else
        socket_->Close();
}

std::span<const uint8_t> FastCgiConnector::Held() const noexcept
{
    return {buffer_.data() + begin_, end_ - begin_};
}

// ---- sending the request ----

void FastCgiConnector::SendRequest(const std::shared_ptr<RequestContext>& context, std::span<const uint8_t> params,
                                   SentDone done)
{
    RequestData& request = *context->Request();
    packet_.clear();
    packet_.reserve(Record::kHeaderSize * 4 + Record::WireSize(params.size()));
    Record(Record::kVersion, uint8_t(RecordType::BeginRequest), requestId_, BeginRequestBody()).AppendTo(packet_);
    Record(Record::kVersion, uint8_t(RecordType::Params), requestId_, params).AppendTo(packet_);
    Record::AppendEmpty(packet_, RecordType::Params, requestId_);

    int64_t left = std::max<int64_t>(request.ContentLength, 0);
    if (left > kMaxBody) {
        Record::AppendEmpty(packet_, RecordType::AbortRequest, requestId_);
        failAfterSend_ = "The request body of " + std::to_string(left) + " bytes is too large.";
        left = 0;
    } else {
        const int64_t buffered = int64_t(context->DataLength()) - request.HeadLength;
        if (left > 0 && buffered > 0) {
            const auto count = static_cast<std::size_t>(std::min(buffered, left));
            const auto body = std::span<const uint8_t>(context->Buffer()).subspan(
                static_cast<std::size_t>(request.HeadLength), count);
            Record::AppendStream(packet_, RecordType::Stdin, requestId_, body);
            left -= static_cast<int64_t>(count);
        }
        // The responder reads its input up to this record, with or without
        // a body.
        if (left == 0) {
            Record::AppendEmpty(packet_, RecordType::Stdin, requestId_);
            request.BodyRead = true;
        }
    }
    client_ = context;
    bodyLeft_ = left;
    sentDone_ = std::move(done);
    sending_ = packet_;
    next_ = Next::Send;
    PumpSend();
}

void FastCgiConnector::PumpSend()
{
    auto keep = worker_.shared_from_this();
    for (;;) {
        switch (next_) {
        case Next::Send:
            next_ = Next::AfterSend;
            gate_.Arm();
            socket_->SendAsync(sending_, kSendSec, [this, keep](bool ok) {
                sent_ = ok;
                if (gate_.Pass())
                    PumpSend();
            });
            if (!gate_.Pass())
                return;
            break;

        case Next::AfterSend:
            if (!sent_) {
                EndSend("FastCgi send record to application failure.");
                return;
            }
            if (!failAfterSend_.empty()) {
                EndSend(std::move(failAfterSend_));
                return;
            }
            if (bodyLeft_ == 0) {
                EndSend({});
                return;
            }
            next_ = Next::AfterBodyRead;
            gate_.Arm();
            client_->Socket()->RecvAsync(
                std::span<uint8_t>(buffer_.data() + Record::kHeaderSize,
                                   static_cast<std::size_t>(std::min<int64_t>(bodyLeft_, kBodyPiece))),
                kBodyReadSec, [this, keep](int received) {
                    received_ = received;
                    if (gate_.Pass())
                        PumpSend();
                });
            if (!gate_.Pass())
                return;
            break;

        case Next::AfterBodyRead: {
            if (received_ <= 0) {
                // The client stopped sending its body: the responder is told
                // to drop the request.
                Record::WriteHeader(std::span<uint8_t, Record::kHeaderSize>(abort_), RecordType::AbortRequest,
                                    requestId_, 0);
                sending_ = abort_;
                clientLeft_ = true;
                failAfterSend_ = received_ == 0 ? "Reading the request body timed out."
                                                : "Reading the request body failed.";
                next_ = Next::Send;
                break;
            }
            // The piece was read behind room for its record header.
            const auto count = static_cast<std::size_t>(received_);
            uint8_t* const base = buffer_.data();
            Record::WriteHeader(std::span<uint8_t, Record::kHeaderSize>(base, Record::kHeaderSize),
                                RecordType::Stdin, requestId_, count);
            std::size_t size = Record::WireSize(count);
            std::memset(base + Record::kHeaderSize + count, 0, Record::PaddingFor(count));
            bodyLeft_ -= received_;
            if (bodyLeft_ == 0) {
                Record::WriteHeader(std::span<uint8_t, Record::kHeaderSize>(base + size, Record::kHeaderSize),
                                    RecordType::Stdin, requestId_, 0);
                size += Record::kHeaderSize;
                client_->Request()->BodyRead = true;
            }
            sending_ = std::span<const uint8_t>(base, size);
            next_ = Next::Send;
            break;
        }

        default:
            return;
        }
    }
}

void FastCgiConnector::EndSend(std::string error)
{
    client_.reset();
    packet_ = {};
    sending_ = {};
    if (!error.empty())
        Close();
    auto done = std::move(sentDone_);
    done(std::move(error));
}

// ---- the receive loop ----

void FastCgiConnector::WaitResponse()
{
    begin_ = end_ = 0;
    silent_ = 0;
    next_ = Next::Cut;
    PumpReceive();
}

void FastCgiConnector::PumpReceive()
{
    auto keep = worker_.shared_from_this();
    for (;;) {
        switch (next_) {
        case Next::Cut: {
            std::size_t used = 0;
            const auto record = Record::TryCut(Held(), used);
            if (!record) {
                // Keep the start of the next record at the front, so the
                // largest record fits behind it.
                if (begin_ > 0) {
                    std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
                    end_ -= begin_;
                    begin_ = 0;
                }
                next_ = Next::BeforeReceive;
                break;
            }
            begin_ += used;
            if (record->RequestId() != requestId_) {
                Log::WriteSysLog("* DEBUG: FastCgiConnector.WaitResponse(): RequestId=" + std::to_string(requestId_) +
                                 " <--> ResponseId=" + std::to_string(record->RequestId()));
                break;
            }
            lastRecord_ = record->Type() == uint8_t(RecordType::EndRequest) ||
                          record->Type() == uint8_t(RecordType::AbortRequest);
            // The request is over for the responder: close at once, before
            // the client is answered. A responder that drains its connection
            // until the close (as php does) is free for the next request
            // that much sooner. The record stays readable in the buffer.
            // After END_REQUEST nothing more is due either way (every record
            // of the request went out before this loop began).
            if (lastRecord_)
                Close(record->Type() == uint8_t(RecordType::EndRequest));
            next_ = Next::AfterResponse;
            gate_.Arm();
            try {
                worker_.Response(*record, [this, keep](bool goOn) {
                    goOn_ = goOn;
                    if (gate_.Pass())
                        PumpReceive();
                });
            } catch (const std::exception& e) {
                Log::WriteSysLog(std::string("* DEBUG: FastCgi/Connector call response error\n") + e.what());
                EndLoop();
                return;
            }
            if (!gate_.Pass())
                return;
            break;
        }

        case Next::AfterResponse:
            if (!goOn_ || lastRecord_) {
                EndLoop();
                return;
            }
            next_ = Next::Cut;
            break;

        case Next::BeforeReceive:
            if (ReadNow()) {
                next_ = Next::Cut;
                break;
            }
            // What the records so far produced goes to the client before
            // the responder is waited for again.
            next_ = Next::Receive;
            gate_.Arm();
            worker_.BeforeRead([this, keep](bool goOn) {
                goOn_ = goOn;
                if (gate_.Pass())
                    PumpReceive();
            });
            if (!gate_.Pass())
                return;
            break;

        case Next::Receive:
            if (!goOn_) {
                EndLoop();
                return;
            }
            next_ = Next::AfterReceive;
            gate_.Arm();
            socket_->RecvAsync(std::span<uint8_t>(buffer_.data() + end_, kBufferSize - end_),
                               GetLimits().ReceiveWaitSec, [this, keep](int received) {
                                   received_ = received;
                                   if (gate_.Pass())
                                       PumpReceive();
                               });
            if (!gate_.Pass())
                return;
            break;

        case Next::AfterReceive: {
            if (received_ > 0) {
                end_ += static_cast<std::size_t>(received_);
                silent_ = 0;
                readAhead_ = true;
                next_ = Next::Cut;
                break;
            }
            if (received_ == 0 && ++silent_ < GetLimits().SilentReceives) {
                next_ = Next::Receive;
                break;
            }
            // Silent for too long, or the connection broke: the worker ends
            // the request, and with it this loop.
            lastRecord_ = true;
            next_ = Next::AfterResponse;
            gate_.Arm();
            auto done = [this, keep](bool goOn) {
                goOn_ = goOn;
                if (gate_.Pass())
                    PumpReceive();
            };
            if (received_ == 0)
                worker_.Silent(std::move(done));
            else
                worker_.AbortResponse(std::move(done));
            if (!gate_.Pass())
                return;
            break;
        }

        default:
            return;
        }
    }
}

bool FastCgiConnector::ReadNow() noexcept
{
    // A responder often writes its last records right behind the first
    // ones: taking them now saves a wait and a hand-off, and frees the
    // responder sooner. Nothing is waited for here.
    const int fd = socket_->SocketHandle();
    if (!readAhead_ || closed_ || fd <= 2 || !socket_->IsConnected() || end_ >= kBufferSize)
        return false;
    readAhead_ = false;
    QelCommon::Errno error{};
    const int room = static_cast<int>(kBufferSize - end_);
    const int received = UnixSocketApis::RecvBytes_NoBlock(fd, buffer_.data(), static_cast<int>(end_), room, error);
    // A full buffer may have left bytes behind: the next read must look
    // before it waits for more.
    if (received == room)
        socket_->NoteShortRead(false);
    if (received <= 0)
        return false;
    end_ += static_cast<std::size_t>(received);
    silent_ = 0;
    readAhead_ = true;
    return true;
}

void FastCgiConnector::EndLoop() noexcept
{
    next_ = Next::Send;
    Close();
}

void FastCgiConnector::SendAbortRecord(QelCommon::Completion<void()> done)
{
    Record::WriteHeader(std::span<uint8_t, Record::kHeaderSize>(abort_), RecordType::AbortRequest, requestId_, 0);
    auto keep = worker_.shared_from_this();
    socket_->SendAsync(abort_, kSendSec, [keep, done = std::move(done)](bool) mutable { done(); });
}

}  // namespace QelHttpd::FastCgi
