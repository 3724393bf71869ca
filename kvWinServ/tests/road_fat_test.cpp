// Protection of a machine whose disk holds an NTFS C: and a FAT32 E:, on the
// real road: files written, changed and deleted on E: reach the server's image
// of E:, which checks clean with fsck.fat and reads with mtools; and a map
// file a defragmenter moves on E: is followed to its new place.
#include "filter_control.h"
#include "road_fat_image.h"
#include "road_paused_protection.h"
#include "service_globals.h"
#include "service_startup.h"
#include "worker_threads.h"

#include <kv/filter_ioctl.h>
#include <win32/ioctl.h>

#include <algorithm>

namespace kvws {
namespace {

// C: fills the first 16 MiB partition, E: (FAT32, 512-byte clusters) the 40 MiB after it.
constexpr const char* kNtfsAndFatDisk = "[disk0]\nimage=disks/c.img\npartition1=C\npartition2=E\n";
constexpr UINT64 kFatStartSector = 2048 + 32768;
constexpr UINT64 kFatSectors = 81920;

std::u16string OnE(const std::string& name) {
    return OnVolume('E', name);
}

class RoadFat : public PausedProtectionRoad {
protected:
    RoadFat() : PausedProtectionRoad(kNtfsAndFatDisk) {}

    // An MBR disk of an NTFS partition (type 7) with two files and a FAT32
    // partition (type 0x0C) with files in its root and in a folder, long
    // names among them, all written by mtools before the machine starts.
    void MakeDisk() override {
        const std::string disks = machine_.Root() + "/disks";
        std::filesystem::create_directories(disks + "/ntfs");
        std::filesystem::create_directories(disks + "/fat/docs");
        for (int i = 0; i < 2; ++i) {
            const std::string name = "file" + std::to_string(i) + ".bin";
            files_[name] = RandomBytes(4096 * (3 + 5 * i), 70 + i);
            std::ofstream(disks + "/ntfs/" + name, std::ios::binary) << files_[name];
        }
        fatFiles_ = {
            {"Quarterly report.bin", RandomBytes(150000, 81)},
            {"notes.txt", RandomBytes(700, 82)},
            {"photo 2026-12.raw", RandomBytes(90000, 83)},
            {"docs/plan of the week.txt", RandomBytes(5000, 84)},
            {"docs/old.dat", RandomBytes(30000, 85)},
        };
        for (const auto& [name, content] : fatFiles_) {
            std::ofstream(disks + "/fat/" + name, std::ios::binary) << content;
        }
        int status = 0;
        const std::string script =
            "set -e; cd " + ShellQuoted(disks) +
            "; truncate -s 16M c.part; mkntfs -F -Q -q -s 512 -c 4096 -p 2048 -H 64 -S 32 "
            "-L KVROAD c.part 2>/dev/null; for f in ntfs/*; do ntfscp -f c.part \"$f\" "
            "\"/$(basename \"$f\")\" >/dev/null; done; truncate -s 40M e.part; mkfs.fat -F 32 -S "
            "512 -s 1 -h " +
            std::to_string(kFatStartSector) +
            " -n KVFAT e.part >/dev/null; export MTOOLS_SKIP_CHECK=1; mmd -i e.part ::/docs; "
            "for f in fat/*; do [ -f \"$f\" ] && mcopy -i e.part \"$f\" ::/; done; for f in "
            "fat/docs/*; do mcopy -i e.part \"$f\" ::/docs/; done; truncate -s 58M c.img; printf "
            "'2048,32768,7\\n" +
            std::to_string(kFatStartSector) + "," + std::to_string(kFatSectors) +
            ",c\\n' | sfdisk -q c.img >/dev/null; dd if=c.part of=c.img bs=512 seek=2048 "
            "conv=notrunc,sparse status=none; dd if=e.part of=c.img bs=512 seek=" +
            std::to_string(kFatStartSector) +
            " conv=notrunc,sparse status=none; rm c.part e.part 2>&1";
        const std::string output = RunShell("sh -c " + ShellQuoted(script), &status);
        ASSERT_EQ(status, 0) << output;
    }

    bool WriteFatFile(const std::string& name, const std::string& content) {
        fatFiles_[name] = content;
        return WriteMachineFile(OnE(name), content);
    }

    // Writes `data` into an existing file of E: at `offset`, the rest kept.
    // Shares reading and writing: the service's periodic map save opens
    // diskmap.cib to locate it at any moment, and neither open may refuse the other.
    static bool OverwriteFatFile(const std::string& name, UINT64 offset, const std::string& data) {
        HANDLE file =
            CreateFileW(OnE(name).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                        nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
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

    bool ChangeFatFile(const std::string& name, UINT64 offset, const std::string& data) {
        const bool ok = OverwriteFatFile(name, offset, data);
        std::string& content = fatFiles_[name];
        if (content.size() < offset + data.size()) {
            content.resize(offset + data.size(), '\0');
        }
        content.replace(offset, data.size(), data);
        return ok;
    }

    bool DeleteFatFile(const std::string& name) {
        fatFiles_.erase(name);
        return DeleteFileW(OnE(name).c_str()) != FALSE;
    }

    // The server's image of the volume whose boot sector names `fileSystem`
    // ("NTFS    " at byte 3, "FAT32   " at byte 82).
    std::string ServerImageOf(const std::string& fileSystem) const {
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
            if (head.compare(3, fileSystem.size(), fileSystem) == 0 ||
                head.compare(82, fileSystem.size(), fileSystem) == 0) {
                return path;
            }
        }
        return {};
    }

    // E: as it lies in the machine's disk image now, copied to a file.
    std::string CopyOfFatVolume() const {
        const std::string path = machine_.Root() + "/fat-now.img";
        const std::string disk = ReadWhole(machine_.Root() + "/disks/c.img");
        std::ofstream(path, std::ios::binary)
            << disk.substr(kFatStartSector * 512, kFatSectors * 512);
        return path;
    }

    // The server's image of E: checks clean, holds the test's files byte for
    // byte, and lists what E: lists now: the test wrote nothing since the last
    // sync's snapshot, and the system writes nothing on E: but its map file.
    void ExpectFatImageHoldsTheFiles() const {
        const std::string image = ServerImageOf("FAT32   ");
        ASSERT_FALSE(image.empty()) << testbed_.CommandLog();
        ExpectFatImageHolds(image, fatFiles_, {"::/diskmap.cib", "::/docs/"}, CopyOfFatVolume(),
                            "E: ");
        // C: came along as well.
        const std::string ntfs = ServerImageOf("NTFS    ");
        ASSERT_FALSE(ntfs.empty()) << testbed_.CommandLog();
        for (const auto& [name, content] : files_) {
            EXPECT_TRUE(RunShell("ntfscat " + ShellQuoted(ntfs) + " " + ShellQuoted("/" + name)) ==
                        content)
                << name;
        }
    }

    std::map<std::string, std::string> fatFiles_;
};

// What a defragmenter does: moves the whole file to the first free run of
// its size that starts `distance` clusters or more past its end. How many
// clusters further on it lies then, or -1 when no move was made.
INT64 MoveFileAway(const std::u16string& path, UINT64 distance) {
    UINT64 lcn = 0;
    UINT64 clusters = 0;
    if (!FileRun(path, &lcn, &clusters)) {
        return -1;
    }
    const WCHAR device[] = {u'\\', u'\\', u'.', u'\\', path[0], u':', 0};
    HANDLE volume = CreateFileW(device, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_EXISTING, 0, nullptr);
    if (volume == INVALID_HANDLE_VALUE) {
        return -1;
    }
    STARTING_LCN_INPUT_BUFFER start{};
    std::vector<BYTE> reply(1 << 16);
    DWORD returned = 0;
    INT64 target = -1;
    if (DeviceIoControl(volume, FSCTL_GET_VOLUME_BITMAP, &start, sizeof start, reply.data(),
                        static_cast<DWORD>(reply.size()), &returned, nullptr)) {
        const auto* bitmap = reinterpret_cast<const VOLUME_BITMAP_BUFFER*>(reply.data());
        const UINT64 bits = static_cast<UINT64>(bitmap->BitmapSize.QuadPart);
        UINT64 runStart = lcn + clusters + distance;
        for (UINT64 c = runStart; c < bits; ++c) {
            if ((bitmap->Buffer[c / 8] >> (c % 8)) & 1) {
                runStart = c + 1;
            } else if (c + 1 - runStart >= clusters) {
                target = static_cast<INT64>(runStart);
                break;
            }
        }
    }
    if (target >= 0) {
        HANDLE file = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, 0, nullptr);
        MOVE_FILE_DATA move{};
        move.FileHandle = file;
        move.StartingLcn.QuadPart = target;
        move.ClusterCount = static_cast<DWORD>(clusters);
        if (file == INVALID_HANDLE_VALUE ||
            !DeviceIoControl(volume, FSCTL_MOVE_FILE, &move, sizeof move, nullptr, 0, &returned,
                             nullptr)) {
            target = -1;
        }
        CloseHandle(file);
    }
    CloseHandle(volume);
    return target < 0 ? -1 : target - static_cast<INT64>(lcn);
}

TEST_P(RoadFat, FilesWrittenChangedAndDeletedOnAFatVolumeReachTheServersImageAtTheNextSync) {
    ASSERT_NO_FATAL_FAILURE(StartPausedProtection());
    // The backup's image of E: holds the files mtools wrote.
    ExpectFatImageHoldsTheFiles();

    ASSERT_TRUE(WriteFatFile("added with a long name.bin", RandomBytes(200000, 91)));
    ASSERT_TRUE(WriteFatFile("docs/new.txt", RandomBytes(3000, 92)));
    ASSERT_TRUE(ChangeFatFile("Quarterly report.bin", 70000, RandomBytes(20000, 93)));
    ASSERT_TRUE(ChangeFatFile("notes.txt", 600, RandomBytes(5000, 94)));    // grows
    ASSERT_TRUE(WriteFatFile("photo 2026-12.raw", RandomBytes(1000, 95)));  // rewritten shorter
    ASSERT_TRUE(DeleteFatFile("docs/old.dat"));
    ASSERT_NO_FATAL_FAILURE(SyncOnce());
    ServiceShutdown(false, nullptr);

    ExpectFatImageHoldsTheFiles();
}

TEST_P(RoadFat, AMapFileADefragmenterMovedOnAFatVolumeIsSavedAtItsNewPlace) {
    ASSERT_NO_FATAL_FAILURE(StartPausedProtection());
    FilterMapState before{};
    ASSERT_EQ(FilterMapQuery(u'E', &before), 0u);
    ASSERT_NE(before.mapOffset, 0u);
    // Changes before and after the move: neither may be lost.
    ASSERT_TRUE(WriteFatFile("before the move.bin", RandomBytes(120000, 101)));
    ASSERT_TRUE(ChangeFatFile("docs/plan of the week.txt", 100, RandomBytes(2000, 102)));
    // No cycle runs while protection is paused: the flag of the file-system
    // filter is the test's to read until the pause is lifted.
    UINT32 flag = 1;
    ASSERT_EQ(FilterDefragFlag(true, &flag), 0u);
    ASSERT_EQ(FilterDefragFlag(false, &flag), 0u);
    EXPECT_EQ(flag, 0u);
    const INT64 moved = MoveFileAway(u"E:\\diskmap.cib", 64);
    ASSERT_GT(moved, 0);
    const UINT64 newOffset = before.mapOffset + static_cast<UINT64>(moved) * 512;
    ASSERT_EQ(FilterDefragFlag(false, &flag), 0u);
    EXPECT_EQ(flag, 1u) << "the filter did not see the move on E:";
    ASSERT_EQ(FilterDefragFlag(false, &flag), 0u);
    EXPECT_EQ(flag, 1u) << "reading the flag cleared it";
    // What the move copied is wiped at the new place: only a save there brings a
    // map back. (A periodic save may already follow the move before the wipe, or
    // right after it: the offsets and the log below tell that it was followed.)
    const std::string mapFile = ReadMachineFile(u"E:\\diskmap.cib");
    ASSERT_NE(mapFile.find(MAP_FILE_SIGNATURE), std::string::npos);
    const DWORD attributes = GetFileAttributesW(u"E:\\diskmap.cib");
    ASSERT_TRUE(SetFileAttributesW(u"E:\\diskmap.cib", FILE_ATTRIBUTE_NORMAL));
    ASSERT_TRUE(OverwriteFatFile("diskmap.cib", 0, std::string(mapFile.size(), '\0')));
    ASSERT_TRUE(SetFileAttributesW(u"E:\\diskmap.cib", attributes));
    ASSERT_TRUE(WriteFatFile("after the move.bin", RandomBytes(80000, 103)));
    ASSERT_TRUE(DeleteFatFile("notes.txt"));

    // The move raised the file-system filter's flag: the next cycle is given
    // up, the one after it syncs.
    ASSERT_NO_FATAL_FAILURE(SyncOnce());
    ASSERT_TRUE(WaitFor([&] {
        return ReadMachineFile(u"E:\\diskmap.cib").find(MAP_FILE_SIGNATURE) != std::string::npos;
    })) << Log();
    FilterMapState after{};
    EXPECT_EQ(FilterMapQuery(u'E', &after), 0u);
    const std::string log = Log();
    ServiceShutdown(false, nullptr);

    EXPECT_EQ(after.mapOffset, newOffset);
    EXPECT_NE(log.find("MakeSnap: FSF_DefragDet"), std::string::npos) << log;
    // E: is volume 2 of disk 0 in the table of contents (C: is volume 1).
    const std::string move = "SaveDiskMap: MapMove_0_2: E: ";
    EXPECT_EQ(CountOf(log, "MapMove"), 1u) << log;
    const size_t at = log.find(move);
    ASSERT_NE(at, std::string::npos) << log;
    const std::string line = log.substr(at, log.find('\n', at) - at);
    EXPECT_NE(
        line.find(" " + std::to_string(before.mapOffset) + " -> " + std::to_string(newOffset)),
        std::string::npos)
        << line;

    EXPECT_EQ(log.find("MapFragErr"), std::string::npos) << log;
    EXPECT_EQ(log.find("MapShort"), std::string::npos) << log;
    ExpectFatImageHoldsTheFiles();
}

INSTANTIATE_TEST_SUITE_P(BothModes, RoadFat, ::testing::Values(1, 0));

}  // namespace
}  // namespace kvws
