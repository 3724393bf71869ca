// The partitions of a raw disk image: MBR with its EBR chain of logical
// partitions, GPT (also behind a hybrid MBR, whose GPT entries are the
// partitions), or a disk without a partition table whose file system starts at
// sector 0 (a "superfloppy": one volume over the whole disk).
#pragma once

#include <kv/win_types.h>
#include <stdint.h>

#include <string>
#include <vector>

namespace kv::machine {

enum class DiskStyle { Mbr, Gpt, Raw };

struct PartitionInfo {
    uint32_t number = 0;  // 1-based, as the system numbers them: in table order, containers skipped
    uint64_t offset = 0;  // bytes from the start of the disk
    uint64_t length = 0;  // bytes
    uint32_t hiddenSectors = 0;
    uint8_t mbrType = 0;
    bool bootIndicator = false;
    GUID gptType{};
    GUID gptId{};
    uint64_t gptAttributes = 0;
    std::u16string gptName;
    std::string fileSystem;  // from a superfloppy's probe; else empty
};

struct DiskLayout {
    DiskStyle style = DiskStyle::Raw;
    uint32_t mbrSignature = 0;
    GUID gptDiskId{};
    bool superfloppy = false;
    std::vector<PartitionInfo> partitions;
};

// Windows error number: 0, ERROR_FILE_NOT_FOUND, ERROR_READ_FAULT when the
// image cannot be probed.
uint32_t ScanPartitions(const std::string& imagePath, uint32_t sectorSize, DiskLayout* layout);

bool ParseGuidText(const std::string& text, GUID* guid);
std::u16string GuidText(const GUID& guid);  // "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx", upper case

}  // namespace kv::machine
