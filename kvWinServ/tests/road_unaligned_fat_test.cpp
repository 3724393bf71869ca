// Protection of a FAT16 volume whose data area starts off a cluster boundary
// (one reserved sector and a 32-sector root folder, 2 KiB clusters): every
// cluster straddles two cluster-sized units of the volume. The change map is
// saved into its own file only, the periodic saves and the one at the
// machine's shut-down leaving the file in the cluster in front of it whole,
// and the server's images of the backup and of a sync hold every file byte
// for byte.
#include "filter_control.h"
#include "road_fat_image.h"
#include "road_paused_protection.h"
#include "service_globals.h"
#include "service_startup.h"

#include <kv/filter_ioctl.h>
#include <kvtest/service_manager.h>
#include <win32/ioctl.h>

#include <algorithm>

namespace kvws {
namespace {

// argv[0]: "shutdown"; asks the machine as a program running as LocalSystem does.
KV_TEST_CHILD(ask_machine_to_stop) {
    return kv::testing::AskMachineToShutDown(argv[0]);
}

// C: fills the first 16 MiB partition, E: (FAT16) the sectors after it.
constexpr const char* kNtfsAndFatDisk = "[disk0]\nimage=disks/c.img\npartition1=C\npartition2=E\n";
constexpr UINT64 kFatStartSector = 2048 + 32768;
constexpr UINT64 kFatSectors = 49150;  // not a whole number of clusters
constexpr UINT64 kClusterBytes = 2048;

std::u16string OnE(const std::string& name) {
    return OnVolume('E', name);
}

UINT64 Le16(const std::string& bytes, size_t at) {
    return static_cast<unsigned char>(bytes[at]) |
           static_cast<UINT64>(static_cast<unsigned char>(bytes[at + 1])) << 8;
}

class UnalignedFatRoad : public PausedProtectionRoad {
protected:
    UnalignedFatRoad() : PausedProtectionRoad(kNtfsAndFatDisk) {}

    // An MBR disk of an NTFS partition and a FAT16 partition (type 6) made
    // without alignment, its files written by mtools before the machine
    // starts, one after the other. A file of 64 clusters behind "c in front of
    // the map.bin" is deleted again: the service's map file takes the first
    // free clusters. That file and the last one, which free clusters follow,
    // end in the last bytes of their last cluster.
    void MakeDisk() override {
        const std::string disks = machine_.Root() + "/disks";
        std::filesystem::create_directories(disks + "/ntfs");
        std::filesystem::create_directories(disks + "/fat");
        files_["file0.bin"] = RandomBytes(4096 * 3, 70);
        std::ofstream(disks + "/ntfs/file0.bin", std::ios::binary) << files_["file0.bin"];
        fatFiles_ = {
            {"a report.bin", RandomBytes(150001, 81)},
            {"b notes.txt", RandomBytes(700, 82)},
            {"c in front of the map.bin", RandomBytes(9 * kClusterBytes - 100, 83)},
            {"c0 gap.bin", RandomBytes(64 * kClusterBytes, 86)},
            {"d whole.bin", RandomBytes(5 * kClusterBytes, 84)},
            {"e last.bin", RandomBytes(4 * kClusterBytes - 86, 85)},
        };
        for (const auto& [name, content] : fatFiles_) {
            std::ofstream(disks + "/fat/" + name, std::ios::binary) << content;
        }
        fatFiles_.erase("c0 gap.bin");
        int status = 0;
        const std::string script =
            "set -e; cd " + ShellQuoted(disks) +
            "; truncate -s 16M c.part; mkntfs -F -Q -q -s 512 -c 4096 -p 2048 -H 64 -S 32 "
            "-L KVROAD c.part 2>/dev/null; ntfscp -f c.part ntfs/file0.bin /file0.bin >/dev/null; "
            "truncate -s " +
            std::to_string(kFatSectors * 512) +
            " e.part; mkfs.fat -F 16 -S 512 -s 4 -a -R 1 -r 512 -h " +
            std::to_string(kFatStartSector) +
            " -n KVFAT e.part >/dev/null; export MTOOLS_SKIP_CHECK=1; for f in fat/*; do mcopy -i "
            "e.part \"$f\" ::/; done; mdel -i e.part '::/c0 gap.bin'; truncate -s 44M c.img; "
            "printf '2048,32768,7\\n" +
            std::to_string(kFatStartSector) + "," + std::to_string(kFatSectors) +
            ",6\\n' | sfdisk -q c.img >/dev/null; dd if=c.part of=c.img bs=512 seek=2048 "
            "conv=notrunc,sparse status=none; dd if=e.part of=c.img bs=512 seek=" +
            std::to_string(kFatStartSector) +
            " conv=notrunc,sparse status=none; rm c.part e.part 2>&1";
        const std::string output = RunShell("sh -c " + ShellQuoted(script), &status);
        ASSERT_EQ(status, 0) << output;
        const std::string boot = VolumeNow().substr(0, 512);
        const UINT64 fats = static_cast<unsigned char>(boot[16]);
        dataOffset_ = (Le16(boot, 14) + fats * Le16(boot, 22)) * 512 + Le16(boot, 17) * 32;
        ASSERT_EQ(Le16(boot, 11) * static_cast<unsigned char>(boot[13]), kClusterBytes);
        ASSERT_NE(dataOffset_ % kClusterBytes, 0u);
    }

    // E: as it lies in the machine's disk image now.
    std::string VolumeNow() const {
        const std::string disk = ReadWhole(machine_.Root() + "/disks/c.img");
        return disk.substr(kFatStartSector * 512, kFatSectors * 512);
    }

    // Bytes of E: as the machine's volume device reads them now.
    static std::string ReadOnE(UINT64 offset, UINT64 length) {
        HANDLE volume = CreateFileW(u"\\\\.\\E:", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                    nullptr, OPEN_EXISTING, 0, nullptr);
        if (volume == INVALID_HANDLE_VALUE) {
            return {};
        }
        std::string bytes(length, '\0');
        LARGE_INTEGER at{};
        at.QuadPart = static_cast<LONGLONG>(offset);
        DWORD read = 0;
        if (!SetFilePointerEx(volume, at, nullptr, FILE_BEGIN) ||
            !ReadFile(volume, bytes.data(), static_cast<DWORD>(length), &read, nullptr) ||
            read != length) {
            bytes.clear();
        }
        CloseHandle(volume);
        return bytes;
    }

    std::string VolumeCopy() const {
        const std::string path = machine_.Root() + "/fat-now.img";
        std::ofstream(path, std::ios::binary) << VolumeNow();
        return path;
    }

    // Writes `data` into an existing file of E: at `offset`, the rest kept.
    bool ChangeFatFile(const std::string& name, UINT64 offset, const std::string& data) {
        std::string& content = fatFiles_[name];
        content.replace(offset, data.size(), data);
        HANDLE file = CreateFileW(OnE(name).c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file == INVALID_HANDLE_VALUE) {
            return false;
        }
        LARGE_INTEGER at{};
        at.QuadPart = static_cast<LONGLONG>(offset);
        DWORD written = 0;
        const bool ok =
            SetFilePointerEx(file, at, nullptr, FILE_BEGIN) &&
            WriteFile(file, data.data(), static_cast<DWORD>(data.size()), &written, nullptr) &&
            written == data.size();
        CloseHandle(file);
        return ok;
    }

    // The server's image of E:, its boot sector naming FAT16.
    std::string ServerFatImage() const {
        const std::string folder = testbed_.ImagePath(kClient, "");
        if (folder.empty()) {
            return {};
        }
        for (const auto& entry : std::filesystem::directory_iterator(folder)) {
            const std::string path = entry.path().string();
            if (entry.path().extension() == ".part" || entry.path().extension() == ".cpart") {
                continue;
            }
            std::string head(512, '\0');
            std::ifstream(path, std::ios::binary).read(head.data(), 512);
            if (head.compare(54, 8, "FAT16   ") == 0) {
                return path;
            }
        }
        return {};
    }

    // The server's image of E: checks clean and holds every file byte for
    // byte, the same ones E: holds now.
    void ExpectFatImageHoldsTheFiles() const {
        const std::string image = ServerFatImage();
        ASSERT_FALSE(image.empty()) << testbed_.CommandLog();
        ExpectFatImageHolds(image, fatFiles_, {"::/diskmap.cib"}, VolumeCopy(), "E: ");
    }

    std::map<std::string, std::string> fatFiles_;
    UINT64 dataOffset_ = 0;
};

TEST_P(UnalignedFatRoad, MapSavesKeepToTheMapFileAndTheImagesHoldEveryFileByteForByte) {
    ASSERT_NO_FATAL_FAILURE(StartPausedProtection());
    UINT64 mapLcn = 0;
    UINT64 mapClusters = 0;
    ASSERT_TRUE(FileRun(u"E:\\diskmap.cib", &mapLcn, &mapClusters));
    // The file whose last cluster is in front of the map file, and which ends
    // in the cluster's last bytes.
    std::string inFrontOfTheMap;
    std::string runs = "diskmap.cib " + std::to_string(mapLcn) + "+" + std::to_string(mapClusters);
    for (const auto& [name, content] : fatFiles_) {
        UINT64 lcn = 0;
        UINT64 clusters = 0;
        ASSERT_TRUE(FileRun(OnE(name), &lcn, &clusters)) << name;
        runs += ", " + name + " " + std::to_string(lcn) + "+" + std::to_string(clusters);
        if (lcn + clusters == mapLcn) {
            inFrontOfTheMap = name;
        }
    }
    ASSERT_FALSE(inFrontOfTheMap.empty()) << "no file in front of the map file: " << runs;
    ASSERT_GT((fatFiles_[inFrontOfTheMap].size() - 1) % kClusterBytes,
              kClusterBytes - 1 - dataOffset_ % kClusterBytes)
        << inFrontOfTheMap;
    // The filter writes the map at the first byte of the map file's first cluster.
    FilterMapState state{};
    ASSERT_EQ(FilterMapQuery(u'E', &state), 0u);
    EXPECT_EQ(state.mapOffset, dataOffset_ + mapLcn * kClusterBytes);
    // The bytes of the cluster in front of the map, its unused tail too.
    const UINT64 frontCluster = dataOffset_ + (mapLcn - 1) * kClusterBytes;
    const std::string& front = fatFiles_[inFrontOfTheMap];
    std::string inFront = front.substr((front.size() - 1) / kClusterBytes * kClusterBytes);
    inFront.resize(kClusterBytes, '\0');
    EXPECT_TRUE(ReadOnE(frontCluster, kClusterBytes) == inFront)
        << "the map's set-up wrote in front of its file";

    // The backup's image.
    ExpectFatImageHoldsTheFiles();

    // Changes in the last bytes of clusters (that of "e last.bin" followed by a
    // free one), and a new file that ends in its last cluster's last bytes.
    ASSERT_TRUE(ChangeFatFile("d whole.bin", 5 * kClusterBytes - 300, RandomBytes(300, 91)));
    ASSERT_TRUE(ChangeFatFile("e last.bin", 4 * kClusterBytes - 400, RandomBytes(300, 92)));
    fatFiles_["f added.bin"] = RandomBytes(4 * kClusterBytes - 20, 93);
    ASSERT_TRUE(WriteMachineFile(OnE("f added.bin"), fatFiles_["f added.bin"]));
    ASSERT_NO_FATAL_FAILURE(SyncOnce());
    // Another periodic save comes with the next wake of the protection thread.
    ASSERT_NO_FATAL_FAILURE(SyncOnce());
    EXPECT_TRUE(ReadMachineFile(OnE(inFrontOfTheMap)) == fatFiles_[inFrontOfTheMap]);
    EXPECT_TRUE(ReadOnE(frontCluster, kClusterBytes) == inFront)
        << "a periodic save of the map wrote in front of its file";
    ServiceShutdown(false, nullptr);
    ExpectFatImageHoldsTheFiles();

    // The machine's shut-down saves the map once more.
    ASSERT_EQ(
        machine_.RunAs("LocalSystem", kv::testing::ChildArgv("ask_machine_to_stop", {"shutdown"})),
        0);
    ASSERT_TRUE(WaitFor([&] {
        return ReadWhole(machine_.Root() + "/lifecycle.log").find("orderly-shutdown") !=
               std::string::npos;
    }));
    const std::string after = VolumeNow();
    EXPECT_TRUE(after.substr(frontCluster, kClusterBytes) == inFront)
        << "the shut-down's save of the map wrote in front of its file";
    const std::string map =
        after.substr(dataOffset_ + mapLcn * kClusterBytes, mapClusters * kClusterBytes);
    EXPECT_NE(map.find(MAP_FILE_SIGNATURE), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(BothModes, UnalignedFatRoad, ::testing::Values(1, 0));

}  // namespace
}  // namespace kvws
