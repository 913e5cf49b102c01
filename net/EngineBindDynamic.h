// Binds the network engine by name to libqelepoll.so loaded at run time
// (QelAspd). The library is looked for in the program's own directory.
#pragma once

#include "net/EngineBinding.h"

#include <optional>
#include <string>

namespace QelNetEngine {

inline constexpr const char* kEngineLibraryName = "libqelepoll.so";

// Loads the library at path and resolves every engine function. The
// library stays loaded for the life of the process. Absent (with the
// reason in error) when the library or a symbol cannot be found.
std::optional<EngineFunctions> LoadEngineLibrary(const std::string& path, std::string& error);

// The directory of the running program, with a trailing '/'; empty when
// it cannot be read.
std::string ProgramDirectory();

// Loads kEngineLibraryName from the program's directory and installs it.
// True when the table is installed (now or before); error says why not.
bool BindDynamic(std::string& error);

}  // namespace QelNetEngine
