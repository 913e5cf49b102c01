// A FastCGI responder for tests: listens on a unix socket, reads each
// request's records up to the end of its input, then runs the test's
// script on the connection. What every connection sent is recorded.
#pragma once

#include "common/UniqueFd.h"
#include "support/Recorder.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace FcgiTest {

using QelCommon::UniqueFd;
using namespace std::chrono_literals;

// Encodes and decodes FastCGI records by hand, so a test can play the application side of the
// protocol against the server. RecordBytes and its shortcuts build what a script sends through
// WriteAll, while ReadRecord and DecodePairs turn incoming bytes into a RequestSeen. FakeResponder
// runs this on one thread, one connection at a time: accept, read records, run the script, record
// the request, close. The script gets the RequestSeen by reference before it is recorded, so what
// AbortFollows adds during the script shows in the recorder too.
struct RecordSeen {
    uint8_t type = 0;
    uint16_t id = 0;
    std::string content;
};

struct RequestSeen {
    std::vector<RecordSeen> records;
    std::map<std::string, std::string> params;
    std::string input;
    bool inputEnded = false;  // the empty STDIN record came
    bool aborted = false;     // ABORT_REQUEST came
    uint16_t id = 0;
};

// send may take only part of the bytes, so the loop drops what went out and goes on with the rest.
// MSG_NOSIGNAL turns a closed peer into a false return instead of a SIGPIPE that would end the
// test program.
inline bool WriteAll(int fd, std::string_view bytes)
{
    while (!bytes.empty()) {
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        bytes.remove_prefix(size_t(n));
    }
    return true;
}

inline std::string RecordBytes(uint8_t type, uint16_t id, std::string_view content, int padding = -1)
{
    // A negative padding fills the content up to a multiple of 8: 3 bytes get 5, and 8 bytes get 0
    // through the outer modulo. An explicit value has to fit the header's single padding byte, so
    // at most 255.
    const size_t pad = padding < 0 ? (8 - content.size() % 8) % 8 : size_t(padding);
    std::string out{char(1), char(type), char(id >> 8), char(id & 0xFF), char(content.size() >> 8),
                    char(content.size() & 0xFF), char(pad), char(0)};
    out.append(content);
    out.append(pad, '\0');
    return out;
}

inline std::string EndRequest(uint16_t id, uint32_t appStatus = 0, uint8_t protocolStatus = 0)
{
    const std::string body{char(appStatus >> 24), char(appStatus >> 16), char(appStatus >> 8), char(appStatus),
                           char(protocolStatus), 0, 0, 0};
    return RecordBytes(3, id, body);
}

inline std::string Stdout(uint16_t id, std::string_view text) { return RecordBytes(6, id, text); }

// One record from a blocking descriptor; false on close or after `limit`.
inline bool ReadRecord(int fd, RecordSeen& record, std::chrono::milliseconds limit)
{
    // One deadline covers header, content and padding together, so a peer that trickles bytes
    // cannot stretch the wait.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    auto readExactly = [&](char* into, size_t size) {
        while (size > 0) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd p{fd, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&p, 1, int(left.count())) <= 0)
                return false;
            const ssize_t n = ::recv(fd, into, size, 0);
            if (n <= 0)
                return false;
            into += n;
            size -= size_t(n);
        }
        return true;
    };
    unsigned char head[8];
    if (!readExactly(reinterpret_cast<char*>(head), 8))
        return false;
    record.type = head[1];
    record.id = uint16_t(head[2] << 8 | head[3]);
    // Padding is read along with the content, or it would be taken for the next record's header,
    // and is cut off below. Length bytes 1 and 4 give 1 << 8 | 4 = 260.
    std::string body(size_t(head[4] << 8 | head[5]) + head[6], '\0');
    if (!readExactly(body.data(), body.size()))
        return false;
    body.resize(size_t(head[4] << 8 | head[5]));
    record.content = std::move(body);
    return true;
}

inline std::map<std::string, std::string> DecodePairs(std::string_view block)
{
    std::map<std::string, std::string> pairs;
    auto length = [&](size_t& pos) -> size_t {
        const auto b = static_cast<unsigned char>(block[pos]);
        if (b < 128)
            return block[pos++];
        // A set top bit marks a four-byte length, high byte first, with the value in the other 31
        // bits: 0x80 0 0 0x80 gives 128.
        const size_t n = size_t(b & 0x7F) << 24 | size_t(static_cast<unsigned char>(block[pos + 1])) << 16 |
                         size_t(static_cast<unsigned char>(block[pos + 2])) << 8 |
                         size_t(static_cast<unsigned char>(block[pos + 3]));
        pos += 4;
        return n;
    };
    size_t pos = 0;
    while (pos < block.size()) {
        // Both lengths stand before the name and the value, so pos reaches the name only after the
        // second call. A repeated name keeps its last value.
        const size_t n = length(pos);
        const size_t v = length(pos);
        pairs[std::string(block.substr(pos, n))] = std::string(block.substr(pos + n, v));
        pos += n + v;
    }
    return pairs;
}

class FakeResponder {
public:
    // Runs after the request's input ended (or was aborted) with the
    // connection's descriptor; closing it is left to the responder.
    using Script = std::function<void(int fd, RequestSeen& seen)>;

    FakeResponder(std::string path, Script script) : path_(std::move(path)), script_(std::move(script))
    {
        listener_ = UniqueFd(::socket(AF_UNIX, SOCK_STREAM, 0));
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
        ::unlink(path_.c_str());
        EXPECT_EQ(::bind(listener_.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        EXPECT_EQ(::listen(listener_.Get(), 64), 0);
        // Started last: the socket already listens, so a client can connect as soon as the
        // constructor returns.
        thread_ = std::thread([this] { Serve(); });
    }
    ~FakeResponder()
    {
        // Serve looks at the flag between connections, so the join waits out a poll of up to 50 ms
        // or a script still running.
        stop_.store(true);
        thread_.join();
        ::unlink(path_.c_str());
    }

    TestSupport::Recorder<RequestSeen> requests;

private:
    void Serve()
    {
        while (!stop_.load()) {
            pollfd p{listener_.Get(), POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0)
                continue;
            UniqueFd conn(::accept(listener_.Get(), nullptr, nullptr));
            if (!conn)
                continue;
            RequestSeen seen;
            RecordSeen record;
            std::string params;
            while (!seen.inputEnded && !seen.aborted && ReadRecord(conn.Get(), record, 5s)) {
                seen.records.push_back(record);
                if (record.type == 1)
                    seen.id = record.id;
                else if (record.type == 4)
                    params += record.content;
                else if (record.type == 5 && record.content.empty())
                    seen.inputEnded = true;
                else if (record.type == 5)
                    seen.input += record.content;
                else if (record.type == 2)
                    seen.aborted = true;
            }
            // Decoded only after all the pieces are joined, because a pair may straddle two PARAMS
            // records.
            seen.params = DecodePairs(params);
            script_(conn.Get(), seen);
            // Added after the script returns and before conn goes out of scope. A client can
            // therefore see the answer before the request is recorded, which is why tests wait on
            // the recorder.
            requests.Add(std::move(seen));
        }
    }

    std::string path_;
    Script script_;
    UniqueFd listener_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// After the script's answer: waits for an ABORT_REQUEST, or for the server
// to close the connection.
inline bool AbortFollows(int fd, RequestSeen& seen, std::chrono::milliseconds limit)
{
    RecordSeen record;
    // An abort does not end the loop; it reads on until the peer closes or no whole record comes
    // in time. The limit starts anew for each record.
    while (ReadRecord(fd, record, limit)) {
        seen.records.push_back(record);
        if (record.type == 2)
            seen.aborted = true;
    }
    return seen.aborted;
}

}  // namespace FcgiTest
