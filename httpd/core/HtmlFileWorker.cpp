/*
 * Stores the site's gzip setting at construction and the request context in Parse, before
 * RealParse runs, so that the steps can reach both; the step bodies here are empty.
 */
#include "httpd/core/HtmlFileWorker.h"

namespace QelHttpd {

HtmlFileWorker::HtmlFileWorker(const SiteHostManager& site) : _gzipAllowed(site.UseGZip()) {}

void HtmlFileWorker::Parse(const std::shared_ptr<RequestContext>& ctx)
{
    _context = ctx;
    RealParse();
}

void HtmlFileWorker::RealParse() {}
void HtmlFileWorker::DoSendFile(const std::string&, int64_t, const std::string&, const std::string&, UtcTime) {}
void HtmlFileWorker::RealSendFile(const std::string&, int64_t, int64_t, std::vector<uint8_t>) {}
bool HtmlFileWorker::ParseFlv(const std::string&) { return false; }

}  // namespace QelHttpd
