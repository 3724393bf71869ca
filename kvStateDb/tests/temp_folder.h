// A private temporary folder per test, removed with everything in it.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

namespace kv::statedb::testing {

class TempFolder {
public:
    TempFolder() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "kvstatedb-XXXXXX").string();
        path_ = mkdtemp(pattern.data());
    }
    ~TempFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    std::filesystem::path File(const std::string& name) const { return path_ / name; }
    // The file's path as the system's programs pass it: UTF-16.
    std::u16string WideFile(const std::string& name) const {
        const std::string narrow = File(name).string();
        return std::u16string(narrow.begin(), narrow.end());
    }

private:
    std::filesystem::path path_;
};

}  // namespace kv::statedb::testing
