// Drives a ResponsePreprocessor as the relay does: bytes arrive in the
// given pieces, what it says to forward is collected, the rest is looked at
// again or kept for the next piece.
#pragma once

#include "httpd/bridge/ResponsePreprocessor.h"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

struct RelayOutcome {
    std::string Forwarded;
    bool Complete = false;
};

inline std::span<const uint8_t> Bytes(std::string_view text)
{
    return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

inline RelayOutcome DriveRelay(QelHttpd::Bridge::ResponsePreprocessor& response,
                               const std::vector<std::string>& pieces)
{
    using QelHttpd::Bridge::ResponsePreprocessor;
    RelayOutcome out;
    std::string pending;
    for (const std::string& piece : pieces) {
        pending += piece;
        while (!pending.empty() || response.IsComplete()) {
            const auto result = response.Parse(Bytes(pending));
            if (result.Status == ResponsePreprocessor::NeedMore)
                break;
            out.Forwarded.append(pending, 0, result.ForwardBytes);
            if (result.Status == ResponsePreprocessor::Complete) {
                out.Complete = true;
                return out;
            }
            pending.erase(0, result.ForwardBytes);
        }
    }
    return out;
}

// The pieces of a text one byte each.
inline std::vector<std::string> ByteByByte(std::string_view text)
{
    std::vector<std::string> pieces;
    for (char c : text)
        pieces.emplace_back(1, c);
    return pieces;
}
