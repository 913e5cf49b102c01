// The worker's test knobs: texts of the form "key=N,key=N" in environment
// variables that tests set to shorten waits and limits. Keys are taken
// without case; anything that is not a positive number is left out.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace QelAspd::WorkerKnobs {

std::map<std::string, int> Parse(std::string_view text);

}  // namespace QelAspd::WorkerKnobs
