// Reading configuration text: a byte-order mark at the start selects UTF-8,
// UTF-16 or UTF-32 (little or big endian); without one the bytes are UTF-8.
// Lines end at LF, CR or CR LF, and the last line needs no line end.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace QelCommon {

class TextFile {
public:
    // The text of the bytes as UTF-8, the byte-order mark removed.
    static std::string Decode(std::string_view bytes);
    static std::vector<std::string> SplitLines(std::string_view text);
    // Reads a whole file; throws std::system_error when it cannot be read.
    static std::string ReadAllBytes(const std::string& path);
    static std::vector<std::string> ReadAllLines(const std::string& path);
};

}  // namespace QelCommon
