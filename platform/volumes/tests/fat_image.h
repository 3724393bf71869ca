// FAT partition images for the write tests: made by mkfs.fat, judged by
// fsck.fat -n and read back by mtools, the system's own tools.
#pragma once

#include "test_images.h"

#include <string>
#include <vector>

namespace kv::volumes::test {

// A volume path as mtools and messages write it ("/dir/file").
std::string Narrow(const std::u16string& text);

// A bare FAT partition image made by mkfs.fat, checked and read in place.
class FatImage {
public:
    FatImage(int bits, uint64_t megabytes);
    const Partition& disk() const { return disk_; }
    // fsck.fat -n: true when it finds nothing to repair.
    bool fsckClean(std::string* report);
    // mcopy of one file; false when it is not there.
    bool mtoolsRead(const std::u16string& path, std::vector<unsigned char>* bytes);
    // An mtools command ("mdir", "mattrib") on the image, and on one path of it.
    std::string mtools(const std::string& command);
    std::string mtoolsOn(const std::string& command, const std::u16string& path);

private:
    TempFolder folder_;
    Partition disk_;
    std::string part_;
};

// Opens with read and write access and the given disposition.
DWORD Create(KvVolume* volume, const std::u16string& path, KvFile** file,
             DWORD disposition = CREATE_ALWAYS);
// Writes bytes at an offset of a file (OPEN_ALWAYS).
DWORD WriteAt(KvVolume* volume, const std::u16string& path, uint64_t offset,
              const std::vector<unsigned char>& bytes);
// SetEndOfFile at `size`.
DWORD SetEnd(KvVolume* volume, const std::u16string& path, uint64_t size);

}  // namespace kv::volumes::test
