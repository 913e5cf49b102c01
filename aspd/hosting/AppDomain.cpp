/*
 * Runs code inside a context and carries the context from creation to removal. A thread-local
 * pointer says which context a thread is in, and a scope object sets it for the length of a
 * callback or of the unload notification. One mutex guards set-up, data items, statics and
 * handlers, and it is released before foreign code is called. The dynamic directory is made before
 * the context object and removed by its destructor, after the statics are gone.
 */
#include "aspd/hosting/AppDomain.h"

#include "aspd/base/WorkerTempDir.h"
#include "common/UnhandledException.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace QelAspd::Hosting {

namespace {

std::atomic<int> g_lastId{0};
// Owns nothing, so whoever runs a callback must keep the context alive meanwhile. A thread started
// inside a context begins with null here and does not inherit it.
thread_local AppDomain* t_current = nullptr;

// The name of the dynamic directory: the context's name as one path
// component.
std::string DirectoryName(const std::string& name)
{
    // Keeps the directory directly below the base: "shop/admin" becomes "shop_admin" and ".."
    // becomes "_..".
    std::string out = name;
    for (char& c : out)
        if (c == '/' || c == '\0')
            c = '_';
    if (out.empty() || out == "." || out == "..")
        out = "_" + out;
    return out;
}

// Makes dir unless it is there as a directory of its own (not a link).
void MakeDynamicDirectory(const std::string& dir)
{
    if (::mkdir(dir.c_str(), 0700) != 0) {
        const int error = errno;
        struct stat st {};
        // lstat does not follow links, so a link is refused even when it leads to a directory.
        // Whatever else occupies the name is reported as ENOTDIR, because "File exists" would hide
        // the reason.
        if (error != EEXIST || ::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
            throw std::runtime_error("The dynamic directory " + dir + " cannot be created: " +
                                     std::strerror(error == EEXIST ? ENOTDIR : error));
    }
}

// Puts back the previous context rather than null, so callbacks can nest: after context 1 calls
// into context 2, the thread is in 1 again, also when the callback raises.
class CurrentScope {
public:
    explicit CurrentScope(AppDomain* domain) noexcept : _previous(t_current) { t_current = domain; }
    ~CurrentScope() { t_current = _previous; }
    CurrentScope(const CurrentScope&) = delete;
    CurrentScope& operator=(const CurrentScope&) = delete;

private:
    AppDomain* _previous;
};

}  // namespace

AppDomain::AppDomain(int id, std::string name, AppDomainSetup setup)
    : _id(id), _name(std::move(name)), _setup(std::move(setup))
{
}

std::shared_ptr<AppDomain> AppDomain::CreateDomain(const std::string& friendlyName, AppDomainSetup setup)
{
    std::string dynamicDirectory;
    if (!setup.DynamicBase.empty()) {
        std::string base = setup.DynamicBase;
        // "/t/ctx" and "/t/ctx/" both lead to "/t/ctx/" plus the name; a lone "/" is kept. The
        // base itself must already exist, as just one level is created.
        while (base.size() > 1 && base.back() == '/')
            base.pop_back();
        dynamicDirectory = base + "/" + DirectoryName(setup.ApplicationName.empty() ? friendlyName
                                                                                    : setup.ApplicationName);
        MakeDynamicDirectory(dynamicDirectory);
    }
    // The constructor is private, which rules out std::make_shared.
    std::shared_ptr<AppDomain> domain(new AppDomain(g_lastId.fetch_add(1) + 1, friendlyName, std::move(setup)));
    domain->_dynamicDirectory = std::move(dynamicDirectory);
    return domain;
}

std::shared_ptr<AppDomain> AppDomain::CurrentDomain()
{
    return t_current ? t_current->shared_from_this() : nullptr;
}

int AppDomain::CurrentDomainId() { return t_current ? t_current->_id : 0; }

AppDomain::~AppDomain()
{
    if (_notifier.joinable()) {
        // The notification's thread holds a reference to the context and may drop the last one, so
        // this destructor can run on that very thread. A thread cannot join itself, and a
        // std::thread still joinable when destroyed would end the process.
        if (_notifier.get_id() == std::this_thread::get_id())
            _notifier.detach();
        else
            _notifier.join();
    }
    // Statics first, while everything they may reach is still there.
    std::map<std::type_index, std::shared_ptr<void>> statics;
    {
        // Swapped out under the lock but destroyed outside it, since a static's destructor may
        // call back into the context and the mutex is not recursive.
        std::lock_guard lock(_lock);
        statics.swap(_statics);
    }
    statics.clear();
    if (!_dynamicDirectory.empty()) {
        WorkerTempDir::RemoveTree(_dynamicDirectory);
        // The base was this context's own; it goes when nothing else is in it.
        ::rmdir(_setup.DynamicBase.c_str());
    }
}

AppDomainSetup AppDomain::SetupInformation() const
{
    std::lock_guard lock(_lock);
    return _setup;
}

void AppDomain::SetShadowCopyFiles()
{
    std::lock_guard lock(_lock);
    _setup.ShadowCopyFiles = "true";
}

void AppDomain::SetShadowCopyPath(const std::string& directories)
{
    std::lock_guard lock(_lock);
    _setup.ShadowCopyDirectories = directories;
}

void AppDomain::SetData(const std::string& name, std::any value)
{
    std::lock_guard lock(_lock);
    _data[name] = std::move(value);
}

std::any AppDomain::GetData(const std::string& name) const
{
    std::lock_guard lock(_lock);
    const auto found = _data.find(name);
    return found == _data.end() ? std::any() : found->second;
}

std::optional<std::string> AppDomain::GetDataText(const std::string& name) const
{
    const std::any value = GetData(name);
    // The pointer form of any_cast gives null instead of raising, so a missing item and one of
    // another type both end as nullopt.
    if (const auto* text = std::any_cast<std::string>(&value))
        return *text;
    return std::nullopt;
}

void AppDomain::DoCallBack(const std::function<void()>& callback)
{
    const CurrentScope scope(this);
    callback();
}

int AppDomain::AddDomainUnload(UnloadHandler handler)
{
    std::lock_guard lock(_lock);
    // Tokens start at 1, which leaves 0 free for a holder to mean that nothing is registered.
    const int token = _nextToken++;
    _unloadHandlers.emplace_back(token, std::move(handler));
    return token;
}

void AppDomain::RemoveDomainUnload(int token)
{
    std::lock_guard lock(_lock);
    std::erase_if(_unloadHandlers, [token](const auto& entry) { return entry.first == token; });
}

void AppDomain::Unload()
{
    // The exchange lets exactly one caller through, even when several threads ask at once.
    if (_unloadStarted.exchange(true))
        return;
    // The thread's copy of this pointer keeps the context alive until the notification has
    // finished.
    auto self = shared_from_this();
    // The new thread needs this lock before it can run a handler, so _notifier is assigned by the
    // time the first one starts.
    std::lock_guard lock(_lock);
    _notifier = std::thread([self] {
        QelCommon::UnhandledException::Guard([&] { self->RaiseDomainUnload(); });
    });
}

void AppDomain::RaiseDomainUnload()
{
    // Handlers run in the context and without its lock: one may remove
    // itself or ask for the context's statics.
    const CurrentScope scope(this);
    std::vector<std::pair<int, UnloadHandler>> handlers;
    {
        std::lock_guard lock(_lock);
        // A copy, because handlers may add or remove entries while the loop runs. One added during
        // the notification is not called.
        handlers = _unloadHandlers;
    }
    for (auto& [token, handler] : handlers) {
        {
            std::lock_guard lock(_lock);
            // Looked up again before each call: if the first handler removes the second, the
            // second is skipped although the copy still holds it.
            const bool still = std::any_of(_unloadHandlers.begin(), _unloadHandlers.end(),
                                           [token = token](const auto& entry) { return entry.first == token; });
            if (!still)
                continue;
        }
        handler();
    }
}

}  // namespace QelAspd::Hosting
