// File extension to content type, from "mime.conf" in the installation
// root, or from the built-in table when that file cannot be read. Filled
// once on first use and read-only afterwards.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace QelHttpd::Httpd {

class MimeTable {
public:
    // The table for an installation root: its mime.conf when readable,
    // otherwise the built-in table.
    static MimeTable Load(const std::optional<std::string>& root);

    // "application/octet-stream" for an empty or unknown extension.
    std::string_view HttpContentTypeFromFileExt(std::string_view ext) const;
    void AddMimeType(std::string_view ext, std::string_view type);
    // Throws when the file cannot be read; lines not in the format are
    // skipped.
    void FillMimeInfoFromConfig(const std::string& mimeConfPath);
    void AddBuiltInTable();
    std::size_t Size() const { return _types.size(); }

    // root + "mime.conf", with a '/' between when needed.
    static std::string ConfigPath(const std::string& root);

private:
    std::unordered_map<std::string, std::string> _types;
};

class Mime {
public:
    static std::string_view HttpContentTypeFromFileExt(std::string_view ext);

private:
    static const MimeTable& Table();
};

}  // namespace QelHttpd::Httpd
