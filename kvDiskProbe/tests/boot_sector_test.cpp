// File systems told from boot sectors, and the FAT data-area offset checked
// against what the FAT checker reports for the same file system.
#include <stdio.h>
#include <string.h>

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "boot_sector.h"
#include "disk_images.h"
#include "inventory.h"

namespace kvprobe::test {
namespace {

// "Data area starts at byte N" from fsck.fat, or -1.
long long CheckerDataOffset(const std::string& image) {
    // fsck.fat runs without writing (-n) and verbose (-v), with /usr/sbin and /sbin added to PATH
    // and its error output merged into the pipe.
    std::string command = "PATH=\"$PATH:/usr/sbin:/sbin\" fsck.fat -n -v '" + image + "' 2>&1";
    FILE* out = popen(command.c_str(), "r");
    if (out == nullptr) {
        return -1;
    }
    char line[512];
    long long offset = -1;
    // Only the matching line changes offset; if no line matches, it stays -1.
    while (fgets(line, sizeof line, out) != nullptr) {
        sscanf(line, "Data area starts at byte %lld", &offset);
    }
    pclose(out);
    return offset;
}

UINT32 DetectImage(const std::string& image, UINT64* dataOffset) {
    ImageReader reader(image);
    return DetectBootFsAt(reader, 512, 0, dataOffset);
}

// The layouts vary the FAT type, sectors per cluster (-s) and root entries (-r), all of which move
// where the data area starts.
TEST(BootSector, FatDataAreaMatchesTheChecker) {
    TempDir dir;
    struct Case {
        const char* make;
        UINT32 code;
    } cases[] = {
        {"truncate -s 32M IMG && mkfs.vfat -F 16 -n FLOPPY IMG", kFsFat16},
        {"truncate -s 64M IMG && mkfs.vfat -F 16 -s 4 -r 1024 IMG", kFsFat16},
        {"truncate -s 40M IMG && mkfs.vfat -F 32 -s 1 IMG", kFsFat32},
        {"truncate -s 300M IMG && mkfs.vfat -F 32 -s 8 IMG", kFsFat32},
    };
    int n = 0;
    for (const Case& c : cases) {
        std::string image = dir.File("fat" + std::to_string(n++) + ".img");
        std::string command = c.make;
        // Every IMG in the command is replaced by the quoted image path.
        for (size_t at; (at = command.find("IMG")) != std::string::npos;) {
            command.replace(at, 3, "'" + image + "'");
        }
        ASSERT_TRUE(RunQuiet(command)) << command;
        UINT64 offset = 0;
        EXPECT_EQ(DetectImage(image, &offset), c.code) << command;
        long long expected = CheckerDataOffset(image);
        // A missing checker or a missing report line gives -1 and stops the case here.
        ASSERT_GT(expected, 0) << command;
        EXPECT_EQ(offset, static_cast<UINT64>(expected)) << command;
    }
}

TEST(BootSector, RealNtfsAndFat12) {
    TempDir dir;
    std::string ntfs = dir.File("ntfs.img");
    std::string fat12 = dir.File("fat12.img");
    ASSERT_TRUE(RunQuiet("truncate -s 8M '" + ntfs + "' && mkntfs -F -Q -q '" + ntfs + "'"));
    ASSERT_TRUE(RunQuiet("truncate -s 2M '" + fat12 + "' && mkfs.vfat -F 12 '" + fat12 + "'"));
    // offset starts at 1 so that the NTFS detection is seen to set it to 0.
    UINT64 offset = 1;
    EXPECT_EQ(DetectImage(ntfs, &offset), kFsNtfs);
    EXPECT_EQ(offset, 0u);
    EXPECT_EQ(DetectImage(fat12, &offset), kFsOther);  // only FAT16 and FAT32 are named
}

// Each name is 8 bytes long at its boot-sector offset: the OEM name at 3, the FAT16 and FAT12 type
// at 54, and the FAT32 type at 82.
TEST(BootSector, NamesAtTheirPlaces) {
    struct Case {
        const char* what;
        size_t at;
        const char* bytes;
        UINT32 code;
    } cases[] = {
        {"ReFS", 3, "ReFS\0\0\0\0", kFsRefs},
        {"NTFS", 3, "NTFS    ", kFsNtfs},
        {"exFAT", 3, "EXFAT   ", kFsExfat},
        {"NTFS without blanks", 3, "NTFSxxxx", kFsOther},
        {"FAT32 type", 82, "FAT32   ", kFsFat32},
        {"FAT16 type", 54, "FAT16   ", kFsFat16},
        {"FAT12 type", 54, "FAT12   ", kFsOther},
        {"unknown with MSDOS name", 3, "MSDOS5.0", kFsNone},
        {"nothing", 3, "\0\0\0\0\0\0\0\0", kFsOther},
    };
    for (const Case& c : cases) {
        BYTE sector[kUnitBytes] = {0};
        memcpy(sector + c.at, c.bytes, 8);
        sector[11] = 0x00;  // 512 bytes per sector
        sector[12] = 0x02;
        UINT64 offset = 0;
        EXPECT_EQ(DetectBootFs(sector, 512, &offset), c.code) << c.what;
    }
}

// Offset 16 holds a FAT count of 2 and offsets 17–18 hold 0x0200 = 512 root entries,
// little-endian. With a sector size of 0 the result is 0 despite these fields.
TEST(BootSector, DataAreaWithoutSectorSizeIsZero) {
    BYTE sector[kUnitBytes] = {0};
    sector[16] = 2;
    sector[17] = 0x00;
    sector[18] = 0x02;
    EXPECT_EQ(FatDataAreaOffset(sector, 0, true), 0u);
    // 2 FATs x 9 sectors + 1 reserved + 512 entries x 32 / 512 = 51 sectors.
    sector[14] = 1;
    sector[22] = 9;
    EXPECT_EQ(FatDataAreaOffset(sector, 512, true), 51u * 512);
}

}  // namespace
}  // namespace kvprobe::test
