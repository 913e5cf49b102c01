// The keys of qel.conf that some program reads: the server, the
// application worker and the log daemon through the key=value reader, and
// the library's typed reader of the same file. A key outside this list has
// no effect, which the server reports at start.
#pragma once

#include <string_view>
#include <vector>

namespace QelCommon::MainConfigKeys {

// The keys as the reference writes them; compared without letter case.
const std::vector<std::string_view>& Known();
bool IsKnown(std::string_view key);

}  // namespace QelCommon::MainConfigKeys
