// Drives a ResponsePreprocessor as the relay does: bytes arrive in the
// given pieces, what it says to forward is collected, the rest is looked at
// again or kept for the next piece.
#pragma once

#include "common/HttpChunkedHelper.h"
#include "httpd/bridge/ResponseChunks.h"
#include "httpd/bridge/ResponsePreprocessor.h"

#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

struct RelayOutcome {
    std::string Forwarded;
    bool Complete = false;
    bool Refused = false;
    bool Cut = false;
    // For each head forwarded: it would go out as it lay (HeadGoesAsIs).
    std::vector<bool> HeadsAsIs;
    // HeadGoesAsIs said so exactly when the rendered head equals the bytes.
    bool AsIsAgrees = true;
    // RenderHeadInto wrote the same head into room enough for it, and
    // nothing into room one byte short.
    bool IntoAgrees = true;
};

inline std::span<const uint8_t> Bytes(std::string_view text)
{
    return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

inline std::span<uint8_t> Mutable(std::string& text)
{
    return {reinterpret_cast<uint8_t*>(text.data()), text.size()};
}

// Parses a piece on its own (for tests of single steps).
inline QelHttpd::Bridge::ResponsePreprocessor::Result ParseText(QelHttpd::Bridge::ResponsePreprocessor& response,
                                                               std::string text)
{
    return response.Parse(Mutable(text));
}

// close: the client connection ends with the response (as the relay would
// tell the head).
inline RelayOutcome DriveRelay(QelHttpd::Bridge::ResponsePreprocessor& response,
                               const std::vector<std::string>& pieces, bool close = false)
{
    using QelHttpd::Bridge::ResponsePreprocessor;
    RelayOutcome out;
    std::string pending;
    for (const std::string& piece : pieces) {
        pending += piece;
        while (!pending.empty() || response.IsComplete()) {
            const auto result = response.Parse(Mutable(pending));
            if (result.Status == ResponsePreprocessor::NeedMore)
                break;
            if (result.Status == ResponsePreprocessor::Refused) {
                out.Refused = true;
                return out;
            }
            if (result.Status == ResponsePreprocessor::Cut) {
                out.Cut = true;
                return out;
            }
            if (result.Head > 0) {
                std::vector<uint8_t> head;
                const auto lying = Bytes(pending).first(result.Head);
                response.RenderHead(lying, close, head);
                out.Forwarded.append(head.begin(), head.end());
                const bool asIs = response.HeadGoesAsIs(lying, close);
                out.HeadsAsIs.push_back(asIs);
                out.AsIsAgrees = out.AsIsAgrees && asIs == std::equal(head.begin(), head.end(), lying.begin(), lying.end());
                std::vector<uint8_t> room(head.size() + 8);
                const size_t written = response.RenderHeadInto(lying, close, room);
                std::vector<uint8_t> tight(head.size() - 1);
                out.IntoAgrees = out.IntoAgrees && written == head.size() &&
                                 std::equal(head.begin(), head.end(), room.begin()) &&
                                 response.RenderHeadInto(lying, close, tight) == 0;
            }
            if (response.ChunkedOut()) {
                std::vector<uint8_t> chunk;
                QelCommon::HttpChunkedHelper::AppendChunk(result.Body, chunk);
                out.Forwarded.append(chunk.begin(), chunk.end());
            } else {
                out.Forwarded.append(result.Body.begin(), result.Body.end());
            }
            if (result.Status == ResponsePreprocessor::Complete) {
                out.Complete = true;
                return out;
            }
            pending.erase(0, result.Consumed);
            if (result.Consumed == 0)
                break;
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
