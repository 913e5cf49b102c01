// Site objects for tests: a site file written into a temporary directory,
// read, and turned into a site; system-log lines are collected.
#pragma once

#include "unit/httpd/TempDir.h"

#include "httpd/sites/AppHostPortTable.h"
#include "httpd/sites/HttpdSiteConfig.h"
#include "httpd/sites/SiteHostManager.h"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

struct SysLogCapture {
    std::mutex lock;
    std::vector<std::string> lines;

    SysLogCapture()
    {
        QelHttpd::SiteHostManager::SetSysLogWriter([this](std::string_view text) {
            std::lock_guard g(lock);
            lines.emplace_back(text);
        });
    }
    ~SysLogCapture() { QelHttpd::SiteHostManager::SetSysLogWriter(nullptr); }
    bool Contains(std::string_view part)
    {
        std::lock_guard g(lock);
        for (const auto& l : lines)
            if (l.find(part) != std::string::npos)
                return true;
        return false;
    }
};

// name becomes the site name; the file gets "root=" pointing into dir
// unless it names its own.
inline std::shared_ptr<QelHttpd::SiteHostManager> MakeSite(const TempDir& dir, const std::string& name,
                                                           std::string file)
{
    if (file.find("root=") == std::string::npos)
        file += "\nroot=" + dir.Dir();
    QelHttpd::AppHostPortTable ports;
    QelHttpd::Httpd::HttpdSiteConfig cfg(dir.Write(name, file), ports);
    return std::make_shared<QelHttpd::SiteHostManager>(std::move(cfg));
}
