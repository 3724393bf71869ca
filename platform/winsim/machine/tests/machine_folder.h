// A fresh, empty machine folder per test, removed afterwards.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

namespace kv::machine {
class DiskSet;
}

namespace kv::machine::testing {

class TempFolder {
public:
    TempFolder();
    ~TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    const std::string& Path() const { return path_; }
    std::string Join(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Runs a shell command line; returns its exit status (-1 when it could not run).
int RunShell(const std::string& commandLine);

// The machine's one disk, "disks/disk.img" in the folder.
std::string DiskImagePath(const TempFolder& folder);

// Makes the machine's one disk: an 8 MiB image whose DOS partition table holds
// `partitions` (sfdisk script lines, one a partition). Returns the shell's exit
// status (0 when the disk is made).
int MakeDosDiskImage(const TempFolder& folder, const std::vector<std::string>& partitions);

// Loads the folder's disks as the machine would with no disk settings in its
// machine.ini; the loader's answer (ERROR_SUCCESS when they load).
uint32_t LoadDisks(const TempFolder& folder, DiskSet& disks);

}  // namespace kv::machine::testing
