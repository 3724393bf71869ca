// Raw block reads of a disk of 4096-byte sectors through the machine's disk
// device: a read of the device is taken in whole sectors, so a block that
// holds a bad sector falls back sector by sector and loses that sector only.
#include <string.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <kvDiskProbe.h>
#include <win32/windows.h>

#include "probe_machine.h"

namespace kvprobe::test {
namespace {

constexpr UINT64 kSectorBytes = 4096;
constexpr UINT64 kBlockBytes = 65536;
constexpr UINT64 kVolumeSector = 256;  // in 4096-byte sectors
constexpr UINT64 kVolumeSectors = 1024;

TEST(MachineLargeSectorRead, ARawBlockWithABadSectorLosesThatSectorOnly) {
    auto machine = std::make_unique<ProbeMachine>();
    const std::string image = machine->DiskPath("large.img");
    std::vector<char> bytes((kVolumeSector + kVolumeSectors) * kSectorBytes);
    std::mt19937 random(44);
    for (char& b : bytes) {
        b = static_cast<char>(random());
    }
    // One MBR entry of a partition without a file system, counted in 4096-byte sectors.
    memset(bytes.data(), 0, 512);
    const unsigned char entry[16] = {0, 0, 0, 0, 0x83, 0, 0, 0, 0x00, 0x01, 0, 0, 0x00, 0x04, 0, 0};
    memcpy(bytes.data() + 446, entry, sizeof entry);
    bytes[510] = static_cast<char>(0x55);
    bytes[511] = static_cast<char>(0xAA);
    std::filesystem::create_directories(std::filesystem::path(image).parent_path());
    std::ofstream(image, std::ios::binary)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // The fifth sector of the volume's second block cannot be read.
    const UINT64 badSector = kVolumeSector + kBlockBytes / kSectorBytes + 4;
    MachineDisk disk{"large.img",           "sata", false, std::to_string(badSector), {"1=none"},
                     "sector_size = 4096\n"};
    ASSERT_TRUE(machine->Boot({disk}));

    HANDLE drive =
        CreateFileW(u"\\\\.\\PhysicalDrive0", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    nullptr, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    ASSERT_NE(drive, INVALID_HANDLE_VALUE);
    const UINT64 units = kSectorBytes / 512;
    for (UINT64 blockNo : {0, 1}) {
        std::vector<BYTE> block(kBlockBytes, 0xAA);
        UINT32 bad = 7;
        EXPECT_EQ(ZQPRB_readrawblock(drive, kVolumeSectors * units, kVolumeSector * units, blockNo,
                                     &bad, block.data()),
                  ZQPRB_SUCCESS);
        const size_t at = (kVolumeSector * kSectorBytes) + blockNo * kBlockBytes;
        std::vector<BYTE> want(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                               bytes.begin() + static_cast<std::ptrdiff_t>(at + kBlockBytes));
        if (blockNo == 1) {
            memset(want.data() + 4 * kSectorBytes, 0, kSectorBytes);
        }
        EXPECT_EQ(bad, blockNo == 1 ? 1u : 0u) << blockNo;
        EXPECT_TRUE(block == want) << "block " << blockNo;
    }
    CloseHandle(drive);
}

}  // namespace
}  // namespace kvprobe::test
