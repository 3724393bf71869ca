// Disk images for the probe tests, made with the system's partitioning and
// formatting tools (sfdisk, sgdisk, mkntfs, mkfs.vfat) in a private folder.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "disk_log.h"
#include "disk_reader.h"

namespace kvprobe::test {

// A folder of its own under the system's temporary folder, removed at the end.
class TempDir {
public:
    TempDir();
    ~TempDir();
    const std::string& path() const { return path_; }
    std::string File(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Runs a shell command quietly; false when it fails.
bool RunQuiet(const std::string& command);

// Copies a file into another at a byte offset, leaving zero runs as holes.
bool CopyInto(const std::string& from, const std::string& to, uint64_t offset);

// An image file read through the probe's seam.
class ImageReader : public DiskReader {
public:
    explicit ImageReader(const std::string& path);
    ~ImageReader() override;
    bool Seek(UINT64 offset) override;
    bool Read(void* buffer, UINT32 length, UINT32* done) override;
    uint64_t size() const { return size_; }
    bool ok() const { return fd_ >= 0; }

private:
    int fd_ = -1;
    uint64_t position_ = 0;
    uint64_t size_ = 0;
};

// Collects the disk-log events of a test.
struct LoggedEvent {
    UINT32 logCode;
    UINT32 internalCode;
    std::u16string text;
};

class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    const std::vector<LoggedEvent>& events() const;
    bool Has(UINT32 logCode, UINT32 internalCode, const std::u16string& text) const;

private:
    DiskLogSink previous_;
};

// Builders of the fixture disks; each returns false when a tool failed.
// MBR: NTFS "SYSTEM" (serial 1234ABCD) at 2048 (65536 sectors), extended at 67584 (190464) holding
// FAT32 logical drives "DATA1" (serial 0A0B0C0D) at 69632 (69632) and "DATA2" at 141312 (116736);
// 128 MiB.
bool MakeMbrDisk(const std::string& image);
// GPT (disk GUID 11223344-5566-7788-99AA-BBCCDDEEFF00): "EFI" at 2048 and
// "MSR" at 34816 (32768 sectors each), NTFS "Data" from 67584 to the end; 64 MiB.
bool MakeGptDisk(const std::string& image);
// MBR with one LDM (0x42) partition at 2048; 16 MiB.
bool MakeDynamicDisk(const std::string& image);
// FAT16 over the whole disk, no partition table; 32 MiB.
bool MakeFatSuperfloppy(const std::string& image);

}  // namespace kvprobe::test
