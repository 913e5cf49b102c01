// A private temporary directory for one test, removed with its contents.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace TestSupport {

struct TempDir {
    std::filesystem::path path;

    TempDir()
    {
        std::string templ = (std::filesystem::temp_directory_path() / "qel-test-XXXXXX").string();
        path = ::mkdtemp(templ.data());
    }
    ~TempDir()
    {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    std::string Write(std::string_view name, std::string_view content) const
    {
        const auto file = path / name;
        std::filesystem::create_directories(file.parent_path());
        std::ofstream(file, std::ios::binary) << content;
        return file.string();
    }
    std::string Dir() const { return path.string() + "/"; }
};

}  // namespace TestSupport
