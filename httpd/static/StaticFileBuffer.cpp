#include "httpd/static/StaticFileBuffer.h"

#include "httpd/base/TimeHelper.h"

#include <charconv>

namespace QelHttpd::Httpd {

StaticFileCache& StaticFileBuffer::Cache()
{
    static StaticFileCache cache([] { return TimeHelper::MonoMsec(); });
    return cache;
}

std::string StaticFileBuffer::CreateEtag(int64_t size, int64_t mtimeSeconds)
{
    // Built on the stack: a short tag then fits the string itself. A
    // negative value shows its two's complement digits, as a 64-bit hex
    // format would.
    char buf[48];
    auto [mid, ec1] = std::to_chars(buf, buf + 20, static_cast<uint64_t>(size), 16);
    *mid++ = '-';
    auto [end, ec2] = std::to_chars(mid, mid + 20, static_cast<uint64_t>(mtimeSeconds), 16);
    (void)ec1;
    (void)ec2;
    return std::string(buf, end);
}

}  // namespace QelHttpd::Httpd
