/*
 * Tells by extension whether a static file may be compressed, builds its ETag from size and
 * modification time, and holds the one cache shared by the process.
 */
#include "httpd/core/StaticFileBuffer.h"

#include "httpd/core/TimeHelper.h"

#include <array>
#include <charconv>

namespace QelHttpd::Httpd {

namespace {

constexpr std::array<std::string_view, 17> kZipExtensions{
    "txt", "htm", "html", "js", "css", "xml", "c", "cs", "json", "vbs", "ppt", "pdf", "doc", "xls", "htc", "docx", "xsl",
};

void AppendHex(std::string& out, int64_t value)
{
    // A 64-bit value needs at most 16 hex digits, so to_chars cannot run out of room and ec can be
    // ignored.
    char buf[20];
    // Two's complement digits for a negative value, as a 64-bit hex format would.
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, static_cast<uint64_t>(value), 16);
    (void)ec;
    out.append(buf, end);
}

}  // namespace

StaticFileCache& StaticFileBuffer::Cache()
{
    static StaticFileCache cache([] { return TimeHelper::MonoMsec(); });
    return cache;
}

bool StaticFileBuffer::FileCanZip(std::string_view ext) noexcept
{
    // The longest listed extensions have four characters, so this bound also keeps the copy inside
    // lower. Pass the extension without its dot: "JS" matches, ".js" does not.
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

// Size 1024 and time 255 give 400-ff, with no quotes added.
std::string StaticFileBuffer::CreateEtag(int64_t size, int64_t mtimeSeconds)
{
    std::string etag;
    etag.reserve(24);
    AppendHex(etag, size);
    etag += '-';
    AppendHex(etag, mtimeSeconds);
    return etag;
}

}  // namespace QelHttpd::Httpd
