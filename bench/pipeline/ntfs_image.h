// The NTFS volume the pipeline benchmark backs up: a partition image made with
// mkntfs in a temporary folder and filled through platform/volumes with files
// of random, text-like and zero data in equal shares.
#pragma once

#include <cstdint>
#include <string>

namespace kv::bench {

class TempFolder {
public:
    TempFolder();
    ~TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    std::string Path(const std::string& name) const { return root_ + "/" + name; }

private:
    std::string root_;
};

struct NtfsImage {
    std::string path;
    uint64_t bytes = 0;
};

// A partition image with 4 KiB clusters holding about `dataMiB` MiB of files.
// Exits the program with a message when a step fails.
NtfsImage MakeFilledNtfsImage(const TempFolder& folder, uint64_t dataMiB);

// Runs a shell command; its exit status (-1 when it could not run or was killed).
int RunShell(const std::string& command);

}  // namespace kv::bench
