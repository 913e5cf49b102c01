// The static face of the main server's logging, over the process-wide
// AccessLogWriter: system-log texts and the per-site access logs.
#pragma once

#include "httpd/logging/AccessLogInfo.h"
#include "httpd/logging/AccessLogWriter.h"

#include <span>
#include <string>
#include <string_view>

namespace QelHttpd::Log {

inline void AddSite(std::string_view siteName) { AccessLogWriter::Shared().AddSite(siteName); }
// Site unloading: the site leaves the map and its queued records are sent.
inline void RemoveSite(std::string_view siteName) { AccessLogWriter::Shared().RemoveSite(siteName); }
inline void WriteSiteLog(const AccessLogInfo& record) { AccessLogWriter::Shared().WriteSiteLog(record); }
inline void WriteSysLog(std::string_view text) { AccessLogWriter::Shared().WriteSysLog(text); }
// Called by the control loop every 3 s.
inline void FlushTick() { AccessLogWriter::Shared().FlushTick(); }
// Called by the control loop at every pass.
inline void RetryTick() { AccessLogWriter::Shared().RetryTick(); }
// Called before the server stops.
inline void FlushAll() { AccessLogWriter::Shared().FlushAll(); }
inline std::string JsonFormat(std::string_view text) { return AccessLogWriter::JsonFormat(text); }
inline int ParseLog(const AccessLogInfo& record, std::span<uint8_t> buffer, int offset)
{
    return AccessLogWriter::ParseLog(record, buffer, offset);
}

}  // namespace QelHttpd::Log
