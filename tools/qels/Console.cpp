#include "tools/qels/Console.h"

#include <cerrno>
#include <string>
#include <unistd.h>

namespace Qels {

void Say(std::string_view text)
{
    std::string line = "qels: ";
    line.append(text);
    line += '\n';
    // One write a line, so lines of the programs sharing the console do not
    // cut into it; stdio would keep a failed line and retry it forever.
    std::string_view left = line;
    while (!left.empty()) {
        const ssize_t n = ::write(STDOUT_FILENO, left.data(), left.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        left.remove_prefix(static_cast<std::size_t>(n));
    }
}

}  // namespace Qels
