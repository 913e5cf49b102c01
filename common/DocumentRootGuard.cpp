/*
 * Builds the list of folders that must not be served and tests a document root against it. Of
 * gathers the list from the configuration and from the key files the site files name, going
 * through a process-wide cache that a mutex protects. Judge resolves the root, collects the device
 * and inode of each folder up to "/" and lets Compare relate that chain to one guarded folder
 * after another. The list order matters: the installation root comes first, and the first relation
 * that is not allowed supplies the refusal text.
 */
#include "common/DocumentRootGuard.h"

#include "common/ConfigHandler.h"
#include "common/ConfigText.h"
#include "common/SiteConfig.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <unordered_set>
#include <sys/stat.h>

namespace QelCommon::DocumentRootGuard {
namespace {

namespace fs = std::filesystem;
using ConfigText::Split;
using ConfigText::ToLower;
using ConfigText::Trim;
using ConfigText::WithTrailingSlash;

bool IsKeyFileItem(std::string_view lowerName)
{
    return lowerName == "certificate" || lowerName == "certificatefile" || lowerName == "certificatekey" ||
           lowerName == "certificatekeyfile";
}

// The certificate and key files one site file names, resolved as the
// server resolves them: "ssl.certificate", "ssl.certificatekey" and the
// items of "ssl = {…}".
std::vector<std::string> KeyFilesOf(const std::string& siteFile, const std::string& installRoot)
{
    std::vector<std::string> files;
    auto add = [&](std::string_view value) {
        value = Trim(value);
        if (!value.empty() && value.front() != '@')
            files.push_back(SiteConfig::ResolveFile(value, installRoot));
    };
    for (const auto& entry : ConfigHandler::ReadEntries(siteFile)) {
        const std::string key = ToLower(Trim(entry.Key));
        if (key == "ssl.certificate" || key == "ssl.certificatekey") {
            add(entry.Value);
            continue;
        }
        if (key != "ssl")
            continue;
        std::string_view box = Trim(entry.Value);
        // Both cuts are clamped because the searches return npos when nothing but braces is left.
        // For "{}" the first cut leaves "}"; then npos + 1 wraps to 0 and the second cut removes
        // the rest. "{ certificate = a.pem; }" leaves " certificate = a.pem; ", whose one item
        // with a '=' is then added.
        box.remove_prefix(std::min(box.find_first_not_of('{'), box.size()));
        box.remove_suffix(box.size() - std::min(box.find_last_not_of('}') + 1, box.size()));
        for (const std::string_view item : Split(box, ";", true)) {
            const std::size_t eq = item.find('=');
            if (eq != std::string_view::npos && IsKeyFileItem(ToLower(Trim(item.substr(0, eq)))))
                add(item.substr(eq + 1));
        }
    }
    return files;
}

// Site files are read again only when they change: a server loading a
// thousand sites would otherwise read every file once per site.
struct FileStamp {
    // Device and inode reveal a file replaced by another under the same name; size and
    // modification time reveal an edit in place.
    dev_t Device = 0;
    ino_t Inode = 0;
    off_t Size = 0;
    timespec Modified{};
    bool operator==(const FileStamp& o) const
    {
        return Device == o.Device && Inode == o.Inode && Size == o.Size && Modified.tv_sec == o.Modified.tv_sec &&
               Modified.tv_nsec == o.Modified.tv_nsec;
    }
};

std::vector<std::string> CachedKeyFilesOf(const std::string& siteFile, const std::string& installRoot,
                                          const struct stat& st)
{
    struct Cached {
        FileStamp Stamp;
        std::string InstallRoot;
        std::vector<std::string> Files;
    };
    // The lock is not held while a file is read, so two threads may read the same file and the
    // later result stays. st was taken before the read: a file changed in between is stored under
    // its old stamp and read again at the next call. The installation root is compared too,
    // because the file names were resolved against it.
    static std::mutex lock;
    static std::map<std::string, Cached> cache;
    const FileStamp stamp{st.st_dev, st.st_ino, st.st_size, st.st_mtim};
    {
        std::lock_guard guard(lock);
        const auto it = cache.find(siteFile);
        if (it != cache.end() && it->second.Stamp == stamp && it->second.InstallRoot == installRoot)
            return it->second.Files;
    }
    std::vector<std::string> files;
    try {
        files = KeyFilesOf(siteFile, installRoot);
    } catch (const std::exception&) {
        return files;  // unreadable now; read again next time
    }
    std::lock_guard guard(lock);
    cache.insert_or_assign(siteFile, Cached{stamp, installRoot, files});
    return files;
}

// The listing's rule: names starting with '~' or '.', or ending with '~',
// are no site files.
bool IsSiteFileName(const std::string& name)
{
    return !name.empty() && name.front() != '~' && name.front() != '.' && name.back() != '~';
}

// Names a folder independently of its path. The ordering is there for the std::set in Judge, the
// equality for the searches in Compare.
struct Identity {
    dev_t Device;
    ino_t Inode;
    bool operator==(const Identity&) const = default;
    auto operator<=>(const Identity&) const = default;
};

// The folder and every folder above it, nearest first.
std::optional<std::vector<Identity>> Upward(const fs::path& canonical)
{
    std::vector<Identity> chain;
    // "/srv/www" gives the identities of "/srv/www", "/srv" and "/". The path has to be canonical,
    // or parent_path could step to a folder that is not the real parent. The root is its own
    // parent, so the test below is what ends the loop.
    for (fs::path p = canonical;; p = p.parent_path()) {
        struct stat st {};
        if (::stat(p.c_str(), &st) != 0)
            return std::nullopt;
        chain.push_back({st.st_dev, st.st_ino});
        if (p == p.root_path() || !p.has_relative_path())
            return chain;
    }
}

bool PathWithin(const std::string& inner, const std::string& outer)
{
    // The closing slash keeps "/q/logs2" from counting as inside "/q/logs". Equal paths do count
    // as within each other.
    const std::string in = WithTrailingSlash(inner);
    const std::string out = WithTrailingSlash(outer);
    return in.compare(0, out.size(), out) == 0;
}

// Seen from the document root: Holds means the guarded folder lies below the root, Inside means
// the root lies below the guarded folder.
enum class Relation { None, Same, Holds, Inside };

// seen: the folders judged before. A folder met again under another name
// (a key file in the installation root, named through a link) keeps the
// rule it was first judged by.
Relation Compare(const fs::path& rootCanonical, const std::vector<Identity>& rootChain, const std::string& guarded,
                 std::set<Identity>& seen)
{
    std::error_code ec;
    const fs::path canonical = fs::canonical(guarded, ec);
    const auto chain = ec ? std::nullopt : Upward(canonical);
    if (chain) {
        if (!seen.insert(chain->front()).second)
            return Relation::None;
        if (chain->front() == rootChain.front())
            return Relation::Same;
        // Both chains start with the folder itself, so finding one side's front in the other
        // side's chain proves that it is the upper folder of the two.
        if (std::find(chain->begin(), chain->end(), rootChain.front()) != chain->end())
            return Relation::Holds;
        if (std::find(rootChain.begin(), rootChain.end(), chain->front()) != rootChain.end())
            return Relation::Inside;
        return Relation::None;
    }
    // A guarded folder that does not exist yet: by its path alone.
    const std::string path = fs::weakly_canonical(guarded, ec).string();
    // An empty path has to stop here, since WithTrailingSlash would turn it into "/".
    if (ec || path.empty())
        return Relation::None;
    const std::string root = rootCanonical.string();
    // Equality is tested first because PathWithin is also true for equal paths.
    if (WithTrailingSlash(path) == WithTrailingSlash(root))
        return Relation::Same;
    if (PathWithin(path, root))
        return Relation::Holds;
    if (PathWithin(root, path))
        return Relation::Inside;
    return Relation::None;
}

}  // namespace

std::vector<GuardedFolder> Of(const std::string& installRootText)
{
    const std::string installRoot = WithTrailingSlash(installRootText);
    std::vector<GuardedFolder> out;
    // One site's key folder is often another's: each folder once, the first
    // naming kept.
    std::unordered_set<std::string> listed{installRoot};
    // Normalising before the lookup makes "/q/keys" and "/q/x/../keys/" one entry. Links are not
    // resolved here; Compare recognises such repeats by identity.
    auto guard = [&](std::string path, std::string_view what, std::string_view after = {}) {
        path = WithTrailingSlash(fs::path(path).lexically_normal().string());
        if (!listed.insert(path).second)
            return;
        out.push_back({path, std::string(what) + " " + path + std::string(after), false});
    };
    // Has to stay first: Compare ignores a folder it meets again, so a later entry that leads to
    // the installation root by a link cannot override the permission to hold document roots.
    out.push_back({installRoot, "the installation root " + installRoot, true});
    std::string siteFolder, siteLogFolder;
    try {
        const auto kv = ConfigHandler::ParseConfig(std::string_view(installRoot + "qel.conf"));
        siteFolder = SiteConfig::SiteConfigDir(kv, installRoot);
        siteLogFolder = SiteConfig::ResolveDirectory(ConfigHandler::ParseConfig(kv, "sitelogdir"), installRoot);
    } catch (const std::exception&) {
        // No readable qel.conf: the folders every installation has.
    }
    // Also reached when qel.conf was read but gave no site folder.
    if (siteFolder.empty())
        siteFolder = installRoot + "siteconf/";
    guard(siteFolder, "the site folder");
    guard(installRoot + "logs/", "the log folder");
    if (!siteLogFolder.empty())
        guard(siteLogFolder, "the log folder");

    std::error_code ec;
    std::vector<std::string> names;
    for (fs::directory_iterator it(siteFolder, ec), end; !ec && it != end; it.increment(ec))
        names.push_back(it->path().filename().string());
    // Directory order is unspecified; sorting makes the site file that first names a shared key
    // folder, and so the refusal text, the same from run to run.
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        const std::string file = WithTrailingSlash(siteFolder) + name;
        struct stat st {};
        // stat follows links, so a link to a regular file counts as a site file, while subfolders
        // are left out.
        if (!IsSiteFileName(name) || ::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
            continue;
        // "/q/keys/a.pem" guards "/q/keys/" with the text "the folder /q/keys/ of the certificate
        // or key file /q/keys/a.pem".
        for (const std::string& keyFile : CachedKeyFilesOf(file, installRoot, st))
            guard(fs::path(keyFile).parent_path().string(), "the folder",
                  " of the certificate or key file " + keyFile);
    }
    return out;
}

Verdict Judge(std::string_view root, std::span<const GuardedFolder> guarded)
{
    Verdict verdict;
    std::error_code ec;
    const fs::path canonical = fs::canonical(fs::path(root), ec);
    if (ec)
        return verdict;
    const auto chain = Upward(canonical);
    if (!chain)
        return verdict;
    verdict.Resolved = true;
    std::set<Identity> seen;
    for (const GuardedFolder& folder : guarded) {
        const Relation relation = Compare(canonical, *chain, folder.Path, seen);
        // With "/q/" as the installation root, a root "/q/www" lies inside it and passes.
        // "/q/logs" passes that entry as well, but then equals the log folder and is refused with
        // "is the log folder /q/logs/". Being or holding the installation root is refused despite
        // MayHoldRoots.
        if (relation == Relation::None || (relation == Relation::Inside && folder.MayHoldRoots))
            continue;
        const char* verb = relation == Relation::Same ? "is " : relation == Relation::Holds ? "holds " : "lies inside ";
        verdict.Refusal = verb + folder.What;
        return verdict;
    }
    // Resolved with an empty Refusal: no guarded folder objected to the root.
    return verdict;
}

}  // namespace QelCommon::DocumentRootGuard
