// A private temporary directory for one test, removed with its contents.
#pragma once

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>

namespace TestSupport {

struct TempDir {
    std::filesystem::path path;

    TempDir()
    {
        std::string templ = (std::filesystem::temp_directory_path() / "qel-test-XXXXXX").string();
        path = ::mkdtemp(templ.data());
    }
    // A thread of the code under test may still be removing a folder in it
    // (a context that unloads), which makes one pass of remove_all stop
    // half-way: try again, a bounded number of times.
    ~TempDir()
    {
        for (int attempt = 0; attempt < 100; ++attempt) {
            std::error_code ec;
            std::filesystem::remove_all(path, ec);
            if (!std::filesystem::exists(path, ec) && !ec)
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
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
