/*
 * Maps a file extension to a content type through a hash table whose keys are lower-case
 * extensions. The first lookup through Mime builds one process-wide table: Load tries the config
 * file and turns to the compiled-in rows if that throws. Both sources go through AddMimeType,
 * which normalises the key, so a later row for the same extension replaces an earlier one. The two
 * sources are alternatives and are not merged by Load: an extension absent from a readable config
 * gets the default type even if a built-in row has it.
 */
#include "httpd/static/Mime.h"

#include "common/QelFuncs.h"
#include "common/TextFile.h"
#include "httpd/base/HttpdText.h"

#include <initializer_list>
#include <stdexcept>

namespace QelHttpd::Httpd {
namespace {

using namespace HttpdText;

// Exts does not own its strings: its backing array lives as long as the row it initialises. That
// holds for the namespace-scope table below, but a row whose list is assigned later from a
// temporary would be left dangling.
struct BuiltInRow {
    std::string_view Type;
    std::initializer_list<std::string_view> Exts;
};

// Order matters where an extension occurs twice, since the last row wins: "ipa" is listed under
// "application/iphone" and again under "application/iphone-package-archive", and ends up as the
// latter.
const BuiltInRow kBuiltIn[] = {
    {"text/html", {"htm", "html", "asp", "aspx", "vbs", "stm", "shtm", "shtml", "hxt", "php"}},
    {"text/webviewhtml", {"htt"}},
    {"application/vnd.rn-realmedia", {"rm", "rmvb"}},
    {"audio/x-pn-realaudio", {"ra", "ram"}},
    {"audio/x-pn-realaudio-plugin", {"rpm"}},
    {"audio/wav", {"wmv"}},
    {"video/x-ms-asf", {"asf", "asr", "asx"}},
    {"application/x-msmetafile", {"wmf"}},
    {"audio/basic", {"au"}},
    {"video/mpeg", {"mpg", "dat", "vob", "mpeg"}},
    {"application/msword", {"doc", "docx", "dot"}},
    {"application/vnd.ms-works", {"wps"}},
    {"application/x-mswrite", {"wri"}},
    {"application/vnd.ms-excel", {"xla", "xlc", "xlm", "xls", "xlt", "xlw"}},
    {"application/pdf", {"pdf"}},
    {"application/vnd.ms-powerpoint", {"ppt", "pot"}},
    {"application/rtf", {"rtf"}},
    {"text/richtext", {"rtx"}},
    {"application/x-x509-ca-cert", {"crt", "der"}},
    {"video/x-sgi-movie", {"movie"}},
    {"audio/mpeg", {"mp3", "mp2", "mpe", "mpa"}},
    {"video/mp4", {"mp4"}},
    {"video/quicktime", {"mov", "qt"}},
    {"application/x-quicktimeplayer", {"qtl"}},
    {"video/x-msvideo", {"avi"}},
    {"application/x-shockwave-flash", {"swf"}},
    {"flv-application/octet-stream", {"flv"}},
    {"audio/mid", {"mid", "midi", "rmi"}},
    {"application/xaml+xml", {"xamp", "xaml"}},
    {"application/x-silverlight-app", {"xap"}},
    {"application/manifest", {"mf", "manifest"}},
    {"application/x-ms-application", {"application"}},
    {"application/x-ms-xbap", {"xbap"}},
    {"application/octet-stream", {"deploy", "java", "jpb"}},
    {"application/vnd.ms-xpsdocument", {"xps"}},
    {"text/xml", {"xml", "xsl", "xslt", "xsd", "xsf", "dtd", "ism", "ismc"}},
    {"application/x-javascript", {"js"}},
    {"application/json", {"json"}},
    {"text/plain", {"txt", "bas", "c", "h", "cpp", "pas", "map"}},
    {"application/x-sh", {"sh"}},
    {"message/rfc822", {"mht", "mhtml", "eml", "news"}},
    {"image/jpeg", {"jpe", "jpg", "jpeg"}},
    {"image/gif", {"gif"}},
    {"image/bmp", {"bmp"}},
    {"image/x-ico", {"ico"}},
    {"image/tiff", {"tif", "tiff"}},
    {"image/png", {"png", "pnz"}},
    {"image/svg+xml", {"svg"}},
    {"application/x-font-woff", {"woff", "woff2"}},
    {"application/x-font-truetype", {"ttf"}},
    {"application/x-font-opentype", {"otf"}},
    {"application/vnd.ms-fontobject", {"eot"}},
    {"text/css", {"css"}},
    {"application/wasm", {"wasm"}},
    {"text/vnd.wap.wml", {"wml"}},
    {"application/vnd.wap.wmlc", {"wmlc"}},
    {"text/vnd.wap.wmlscript", {"wmls"}},
    {"application/vnd.wap.wmlscriptc", {"wmlsc"}},
    {"image/vnd.wap.wbmp", {"wbmp"}},
    {"application/vnd.wap/wmlscriptc", {"wsc"}},
    {"text/vnd.sun.j2me.app-descriptor", {"jad"}},
    {"application/java-archive", {"jar"}},
    {"application/vnd.symbian.install", {"sis"}},
    {"audio/amr", {"amr"}},
    {"audio/pmd", {"pmd"}},
    {"video/3gpp", {"3gp"}},
    {"audio/ogg", {"ogg"}},
    {"audio/flac", {"flac"}},
    {"audio/aac", {"aac"}},
    {"video/webm", {"webm"}},
    {"application/x-gzip", {"gz"}},
    {"application/x-bzip2", {"bz2"}},
    {"application/x-tar", {"tar"}},
    {"application/x-gtar", {"gtar"}},
    {"application/x-compressed", {"tgz"}},
    {"application/x-zip-compressed", {"zip"}},
    {"application/liquidmotion", {"jck", "jcz"}},
    {"application/vnd.android.package-archive", {"apk"}},
    {"application/iphone", {"pxl", "ipa"}},
    {"application/vnd.webos.ipk", {"ipk"}},
    {"application/vnd.cab-com-archive", {"cab"}},
    {"application/iphone-package-archive", {"ipa"}},
    {"application/x-debian-package-archive", {"deb"}},
    {"application/vnd.symbian.epoc/x-sisx-app", {"sisx"}},
};

std::string_view TrimSpacesThenTabs(std::string_view s) { return TrimChars(Trim(s), "\t"); }

}  // namespace

std::string MimeTable::ConfigPath(const std::string& root)
{
    // An empty root gives a path relative to the working directory. The test must also come first
    // because back() is undefined on an empty string.
    if (root.empty())
        return "mime.conf";
    return root.back() == '/' ? root + "mime.conf" : root + "/mime.conf";
}

MimeTable MimeTable::Load(const std::optional<std::string>& root)
{
    MimeTable table;
    try {
        // An absent root goes straight to the fallback by throwing into the handler below. An
        // empty root is a different case: it still tries "mime.conf" in the working directory.
        if (!root)
            throw std::runtime_error("no installation root");
        table.FillMimeInfoFromConfig(ConfigPath(*root));
    } catch (const std::exception&) {
        // Reached only by an exception. A config that can be read but holds no usable line does
        // not throw, so the table stays empty and each lookup gives the default type.
        table.AddBuiltInTable();
    }
    return table;
}

std::string_view MimeTable::HttpContentTypeFromFileExt(std::string_view ext) const
{
    if (!ext.empty()) {
        // The case is folded here as in AddMimeType, but no dot is stripped: "HTML" finds the key
        // "html", while ".html" does not.
        auto it = _types.find(ToLower(ext));
        if (it != _types.end())
            return it->second;
    }
    return "application/octet-stream";
}

void MimeTable::AddMimeType(std::string_view ext, std::string_view type)
{
    ext = Trim(ext);
    // One leading dot is dropped, so ".HTM" and "htm" share the key "htm". A lone "." becomes
    // empty and is ignored below.
    if (!ext.empty() && ext.front() == '.')
        ext.remove_prefix(1);
    if (ext.empty())
        return;
    _types[ToLower(ext)] = std::string(type);
}

void MimeTable::FillMimeInfoFromConfig(const std::string& mimeConfPath)
{
    for (const std::string& raw : QelCommon::TextFile::ReadAllLines(mimeConfPath)) {
        // The views cut from here on point into raw, which lasts for this iteration; AddMimeType
        // makes the copies that stay.
        const std::string_view line = Trim(raw);
        if (line.empty())
            continue;
        // The first colon divides extension from type. For ".html: text/html # page" the extension
        // is ".html" and the value "text/html # page". A line with no colon, or with nothing
        // before it, is skipped.
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos || colon == 0)
            continue;
        std::string_view ext = TrimSpacesThenTabs(line.substr(0, colon));
        std::string_view value = TrimSpacesThenTabs(line.substr(colon + 1));
        if (ext.empty() || value.empty())
            continue;
        // The extension part also shows whether the whole line is a comment: "# note: x" splits
        // into "# note" and "x" and is dropped by its first character.
        if (ext.front() == '#' || ext.front() == '/' || ext == ".")
            continue;
        if (ext.front() == '.')
            ext.remove_prefix(1);
        // A trailing comment is cut from the value. The single slash of a type does not match
        // "//", and '#' is looked for only when there is no "//". In "text/html # page" the '#' is
        // at 10, which leaves "text/html" after trimming.
        std::size_t cut = value.find("//");
        if (cut == std::string_view::npos)
            cut = value.find('#');
        // The value starts with a comment mark, so the line names no type.
        if (cut == 0)
            continue;
        if (cut != std::string_view::npos) {
            value = TrimChars(value.substr(0, cut), " \t");
            if (value.empty())
                continue;
        }
        AddMimeType(ext, value);
    }
}

void MimeTable::AddBuiltInTable()
{
    for (const BuiltInRow& row : kBuiltIn)
        for (std::string_view ext : row.Exts)
            AddMimeType(ext, row.Type);
}

const MimeTable& Mime::Table()
{
    // The language runs this initialiser once, and threads arriving meanwhile wait for it. Edits
    // to the config are therefore not seen until the process restarts, and views returned from the
    // table stay good while it lives.
    static const MimeTable table = MimeTable::Load(QelCommon::QelFuncs::GetQelRootPath());
    return table;
}

std::string_view Mime::HttpContentTypeFromFileExt(std::string_view ext)
{
    return Table().HttpContentTypeFromFileExt(ext);
}

}  // namespace QelHttpd::Httpd
