/*
 * Loads the engine's shared library and fills a table of function pointers from it by name.
 * BindDynamic ties the steps together: it finds the program's directory, has LoadEngineLibrary
 * resolve the table, and hands that to EngineBinding; if an earlier step fails, nothing is
 * installed.
 */
#include "net/EngineBindDynamic.h"

#include "common/Libc.h"

#include <dlfcn.h>

namespace QelNetEngine {

namespace {

template <class Fn>
bool Resolve(void* library, const char* name, Fn& out, std::string& error)
{
    void* symbol = ::dlsym(library, name);
    if (!symbol) {
        error = std::string("symbol not found: ") + name;
        return false;
    }
    // Only the name is matched: the symbol is taken to have the signature of Fn, so the library
    // and EngineFunctions must agree on it.
    out = reinterpret_cast<Fn>(symbol);
    return true;
}

}  // namespace

std::optional<EngineFunctions> LoadEngineLibrary(const std::string& path, std::string& error)
{
    // Kept loaded: the engine's threads run its code until the process ends.
    void* library = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!library) {
        const char* why = ::dlerror();
        error = why ? why : ("cannot load " + path);
        return std::nullopt;
    }
    EngineFunctions f;
    // The chain stops at the first missing symbol, so error names that one. QelEpoll_ConnectWait
    // is not looked up; without it AsyncConnect waits on a pool thread.
    const bool ok = Resolve(library, "QelEpoll_Init", f.QelEpoll_Init, error) &&
                    Resolve(library, "QelEpoll_Start", f.QelEpoll_Start, error) &&
                    Resolve(library, "QelEpoll_IsRunning", f.QelEpoll_IsRunning, error) &&
                    Resolve(library, "QelEpoll_Close", f.QelEpoll_Close, error) &&
                    Resolve(library, "QelEpoll_Listen", f.QelEpoll_Listen, error) &&
                    Resolve(library, "QelEpoll_Remove", f.QelEpoll_Remove, error) &&
                    Resolve(library, "QelNowMsec", f.QelNowMsec, error) &&
                    Resolve(library, "Qel_Accept_Init", f.Qel_Accept_Init, error) &&
                    Resolve(library, "Qel_Accept_Add", f.Qel_Accept_Add, error) &&
                    Resolve(library, "Qel_Accept_Remove", f.Qel_Accept_Remove, error) &&
                    Resolve(library, "Qel_Tcp_WriteByteAsync", f.Qel_Tcp_WriteByteAsync, error) &&
                    Resolve(library, "Qel_Tcp_WriteFileAsync", f.Qel_Tcp_WriteFileAsync, error);
    if (!ok)
        return std::nullopt;
    return f;
}

std::string ProgramDirectory()
{
    auto exe = QelCommon::Libc::ReadLink("/proc/self/exe");
    if (!exe)
        return {};
    const auto slash = exe->rfind('/');
    // "/opt/qel/QelAspd" gives "/opt/qel/": the slash stays so that a file name can be appended
    // directly.
    return slash == std::string::npos ? std::string() : exe->substr(0, slash + 1);
}

bool BindDynamic(std::string& error)
{
    if (EngineBinding::IsBound())
        return true;
    const std::string dir = ProgramDirectory();
    if (dir.empty()) {
        error = "cannot read the program's directory";
        return false;
    }
    auto functions = LoadEngineLibrary(dir + kEngineLibraryName, error);
    if (!functions)
        return false;
    // A table may have been installed by another thread since the check above; that counts as
    // success too.
    return EngineBinding::Install(*functions) || EngineBinding::IsBound();
}

}  // namespace QelNetEngine
