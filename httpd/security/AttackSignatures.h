// The expressions the attack filter looks for in a request's path and, on
// sites that check queries, in its query; both texts come lower-cased and
// decoded. Compiled once for the process and shared by every thread.
#pragma once

#include "httpd/security/SignaturePattern.h"

#include <vector>

namespace QelHttpd {

const std::vector<SignaturePattern>& PathSignatures();
const std::vector<SignaturePattern>& QuerySignatures();

}  // namespace QelHttpd
