#include "httpd/static/StaticFileBuffer.h"

#include "httpd/base/TimeHelper.h"

#include <array>
#include <charconv>

namespace QelHttpd::Httpd {

namespace {

constexpr std::array<std::string_view, 17> kZipExtensions{
    "txt", "htm", "html", "js", "css", "xml", "c", "cs", "json", "vbs", "ppt", "pdf", "doc", "xls", "htc", "docx", "xsl",
};

}  // namespace

StaticFileCache& StaticFileBuffer::Cache()
{
    static StaticFileCache cache([] { return TimeHelper::MonoMsec(); });
    return cache;
}

bool StaticFileBuffer::FileCanZip(std::string_view ext) noexcept
{
    if (ext.empty() || ext.size() > 4)
        return false;
    char lower[4];
    for (size_t i = 0; i < ext.size(); ++i) {
        char c = ext[i];
        lower[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
    const std::string_view key(lower, ext.size());
    for (std::string_view known : kZipExtensions)
        if (key == known)
            return true;
    return false;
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
