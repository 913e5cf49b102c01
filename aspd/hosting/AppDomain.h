// A hosted-application context: what the runtime offers in place of an
// application domain. Each context has an id (0 is the worker itself, never
// a context; contexts count from 1 and no id is used twice in a process), a
// name, its set-up, named data items, statics of its own (one object per
// type, made on first use) and an unload notification. Code runs "in" a
// context while DoCallBack runs it; objects made there belong to it.
//
// Unload starts the context's end: its notification is raised once, on a
// thread of its own, never on the caller's (who may hold locks the
// handlers take). The context itself ends when its last owner lets go:
// its host object and the requests it serves keep it alive.
#pragma once

#include <any>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <typeindex>
#include <typeinfo>
#include <utility>
#include <vector>

namespace QelAspd::Hosting {

enum class LoaderOptimization { NotSpecified, SingleDomain, MultiDomain };

struct AppDomainSetup {
    std::string ApplicationName;
    // Absolute, ending with '/'.
    std::string ApplicationBase;
    // The application's module directory.
    std::string PrivateBinPath;
    std::string PrivateBinPathProbe;
    std::string ConfigurationFile;
    bool DisallowCodeDownload = false;
    // The context's own directory for generated files; its dynamic
    // directory is made below it.
    std::string DynamicBase;
    std::string CachePath;
    Hosting::LoaderOptimization LoaderOptimization = Hosting::LoaderOptimization::NotSpecified;
    // "true" when module files are to be shadow-copied, and from where.
    std::string ShadowCopyFiles;
    std::string ShadowCopyDirectories;
};

// The data items a host sets in a context it creates and the runtime
// reads back.
namespace DataKeys {
inline constexpr const char* AppDomain = ".appDomain";
inline constexpr const char* AppPath = ".appPath";
inline constexpr const char* AppVPath = ".appVPath";
inline constexpr const char* AppId = ".appId";
inline constexpr const char* DomainId = ".domainId";
inline constexpr const char* HostingVirtualPath = ".hostingVirtualPath";
inline constexpr const char* HostingInstallDir = ".hostingInstallDir";
inline constexpr const char* AppDataPath = ".appDataPath";
inline constexpr const char* DataDirectory = "DataDirectory";
inline constexpr const char* HostedApplication = ".hostedApplication";
}  // namespace DataKeys

class AppDomain : public std::enable_shared_from_this<AppDomain> {
public:
    using UnloadHandler = std::function<void()>;

    // A new context. With a dynamic base, its dynamic directory (the base
    // and the context's name) is created when missing; a failure raises
    // std::runtime_error naming it.
    static std::shared_ptr<AppDomain> CreateDomain(const std::string& friendlyName, AppDomainSetup setup);
    // The context the calling thread runs in; none in the worker itself.
    static std::shared_ptr<AppDomain> CurrentDomain();
    static int CurrentDomainId();

    AppDomain(const AppDomain&) = delete;
    AppDomain& operator=(const AppDomain&) = delete;
    // Waits for the unload notification (unless it is the caller) and
    // removes the dynamic directory.
    ~AppDomain();

    int Id() const noexcept { return _id; }
    const std::string& FriendlyName() const noexcept { return _name; }
    // A copy: the context may still change it while it starts.
    AppDomainSetup SetupInformation() const;
    void SetShadowCopyFiles();
    void SetShadowCopyPath(const std::string& directories);
    // Empty without a dynamic base.
    const std::string& DynamicDirectory() const noexcept { return _dynamicDirectory; }

    void SetData(const std::string& name, std::any value);
    // Empty when the item was never set.
    std::any GetData(const std::string& name) const;
    // The item when it is a string.
    std::optional<std::string> GetDataText(const std::string& name) const;

    // Runs callback in this context; what it raises passes to the caller.
    void DoCallBack(const std::function<void()>& callback);

    // Makes an object in this context through factory (in place of module
    // and type names) and gives it as Interface; an object that is not one
    // raises std::bad_cast.
    template <class Interface, class Factory>
    std::shared_ptr<Interface> CreateInstance(Factory&& factory)
    {
        std::shared_ptr<Interface> made;
        DoCallBack([&] {
            auto object = factory();
            made = std::dynamic_pointer_cast<Interface>(object);
            if (!made)
                throw std::bad_cast();
        });
        return made;
    }

    // This context's object of type T (constructed from the context, once).
    template <class T>
    std::shared_ptr<T> Statics()
    {
        const std::type_index key(typeid(T));
        {
            std::lock_guard lock(_lock);
            if (auto found = _statics.find(key); found != _statics.end())
                return std::static_pointer_cast<T>(found->second);
        }
        // Made outside the lock: its constructor may ask for other statics.
        auto made = std::make_shared<T>(*this);
        std::lock_guard lock(_lock);
        auto [at, inserted] = _statics.emplace(key, made);
        return std::static_pointer_cast<T>(at->second);
    }

    // The unload notification: handlers run in the order they were added,
    // on the notification's thread. Add gives a token for Remove.
    int AddDomainUnload(UnloadHandler handler);
    void RemoveDomainUnload(int token);
    // Starts the unload once; the notification follows on its own thread.
    void Unload();
    bool IsUnloadStarted() const noexcept { return _unloadStarted.load(); }

private:
    AppDomain(int id, std::string name, AppDomainSetup setup);
    void RaiseDomainUnload();

    const int _id;
    const std::string _name;
    std::string _dynamicDirectory;
    mutable std::mutex _lock;
    AppDomainSetup _setup;
    std::map<std::string, std::any> _data;
    std::map<std::type_index, std::shared_ptr<void>> _statics;
    std::vector<std::pair<int, UnloadHandler>> _unloadHandlers;
    int _nextToken = 1;
    std::atomic<bool> _unloadStarted{false};
    std::thread _notifier;
};

}  // namespace QelAspd::Hosting
