// The few changes the relay makes to a final response head before the
// client gets it: "Connection: close" when the client connection ends with
// the response (a client that pipelines learns not to send more), and
// "Transfer-Encoding: chunked" when a body the upstream ends by closing is
// relayed in chunks.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace QelHttpd::Bridge {

struct HeadEdit {
    bool Close = false;    // every Connection (and Keep-Alive) line becomes one "Connection: close"
    bool Chunked = false;  // "Transfer-Encoding: chunked" added, the status line made HTTP/1.1
};

// head: a whole head (status line, header lines, the empty line). Appends
// the edited head to out.
void AppendEditedHead(std::span<const uint8_t> head, const HeadEdit& edit, std::vector<uint8_t>& out);

// Appends one chunk holding data (nothing for empty data: an empty chunk
// would end the body).
void AppendChunk(std::span<const uint8_t> data, std::vector<uint8_t>& out);

}  // namespace QelHttpd::Bridge
