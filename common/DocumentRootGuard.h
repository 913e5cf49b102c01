// Which folders a document root may not show: the installation root (it
// holds site files, logs, keys and the programs), the site folder, the log
// folders and the folders of the certificate and key files the site files
// name. Shared by the main server, which refuses a site with such a root,
// and the application worker, which then answers every request 404.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace QelCommon::DocumentRootGuard {

struct GuardedFolder {
    std::string Path;  // as named; compared resolved
    std::string What;  // "the installation root", "the log folder", ...
    // The installation root may hold document roots ("www/"); the other
    // folders may neither hold one nor lie inside one.
    bool MayHoldRoots = false;
};

// The guarded folders of the installation at installRoot, read from its
// qel.conf and from every site file of its site folder. A qel.conf or site
// file that cannot be read guards what could be read.
std::vector<GuardedFolder> Of(const std::string& installRoot);

struct Verdict {
    // False when the root (or a folder above it) cannot be resolved: the
    // caller treats it as a missing root.
    bool Resolved = false;
    // Why the root may not be served, e.g. "is the installation root /q/";
    // empty when it may.
    std::string Refusal;
};

// Both sides are compared resolved ('.', '..' and links), and also by
// device and inode of each folder upward, so a root reached through a link
// or a second mount of a guarded folder is caught.
Verdict Judge(std::string_view root, std::span<const GuardedFolder> guarded);

}  // namespace QelCommon::DocumentRootGuard
