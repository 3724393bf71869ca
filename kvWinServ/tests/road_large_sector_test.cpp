// Backups of a disk of 4096-byte sectors on the real road: an MBR disk whose
// NTFS, FAT32 and FAT16 volumes were each made with 4096-byte sectors. The
// server keeps the disk's first 32,256 bytes as its boot record, a table of
// contents in 512-byte sectors, and its image of every volume holds the
// volume's files, after the full backup and after a sync of changes on every
// volume.
#include "road_fat_image.h"
#include "road_paused_protection.h"
#include "service_globals.h"
#include "service_startup.h"
#include "worker_threads.h"

#include <algorithm>

namespace kvws {
namespace {

constexpr UINT64 kSectorBytes = 4096;
// The server's boot record of a disk: 63 sectors of 512 bytes, whatever the disk's sectors.
constexpr size_t kBootRecordBytes = 32256;

constexpr const char* kLargeSectorDisk =
    "[disk0]\nimage=disks/c.img\nsector_size=4096\npartition1=C\npartition2=E\npartition3=F\n";

// The three volumes, in 4096-byte sectors. FAT32 needs 65,525 clusters of
// one sector each at the least; FAT16 fewer.
struct VolumeLayout {
    char letter;
    const char* image;  // the server's image of the volume
    UINT64 firstSector;
    UINT64 sectors;
};
constexpr VolumeLayout kNtfs = {'C', "d0000-p0001.bkp", 256, 4096};      // 16 MiB
constexpr VolumeLayout kFat32 = {'E', "d0000-p0002.bkp", 4352, 69632};   // 272 MiB
constexpr VolumeLayout kFat16 = {'F', "d0000-p0003.bkp", 73984, 12288};  // 48 MiB
constexpr UINT64 kDiskSectors = 73984 + 12288 + 256;

class LargeSectorDisk : public PausedProtectionRoad {
protected:
    LargeSectorDisk() : PausedProtectionRoad(kLargeSectorDisk) {}

    // The partition table's numbers count the disk's 4096-byte sectors: sfdisk
    // writes them as they are given (it takes a file for a disk of 512-byte
    // sectors, which holds them too).
    void MakeDisk() override {
        const std::string disks = machine_.Root() + "/disks";
        for (const char* folder : {"/ntfs", "/fat32/docs", "/fat16/docs"}) {
            std::filesystem::create_directories(disks + folder);
        }
        volumeFiles_['C'] = {
            {"file0.bin", RandomBytes(12288, 71)},
            {"file1.bin", RandomBytes(70000, 72)},
            {"notes.txt", RandomBytes(900, 73)},
        };
        volumeFiles_['E'] = {
            {"Quarterly report.bin", RandomBytes(150000, 81)},
            {"notes.txt", RandomBytes(700, 82)},
            {"docs/plan of the week.txt", RandomBytes(5000, 84)},
            {"docs/old.dat", RandomBytes(30000, 85)},
        };
        volumeFiles_['F'] = {
            {"archive 2026.bin", RandomBytes(200000, 86)},
            {"small.txt", RandomBytes(100, 87)},
            {"docs/list.txt", RandomBytes(9000, 88)},
        };
        const std::map<char, std::string> folders = {{'C', "ntfs"}, {'E', "fat32"}, {'F', "fat16"}};
        for (const auto& [letter, files] : volumeFiles_) {
            for (const auto& [name, content] : files) {
                std::ofstream(disks + "/" + folders.at(letter) + "/" + name, std::ios::binary)
                    << content;
            }
        }
        auto fat = [](const char* folder, int bits, const VolumeLayout& v, const char* label) {
            const std::string part = std::string(folder) + ".part";
            return "truncate -s " + std::to_string(v.sectors * kSectorBytes) + " " + part +
                   "; mkfs.fat -F " + std::to_string(bits) + " -S 4096 -s 1 -h " +
                   std::to_string(v.firstSector) + " -n " + label + " " + part +
                   " >/dev/null; mmd -i " + part + " ::/docs; for f in " + folder +
                   "/*; do [ -f \"$f\" ] && mcopy -i " + part + " \"$f\" ::/; done; for f in " +
                   folder + "/docs/*; do mcopy -i " + part + " \"$f\" ::/docs/; done; ";
        };
        auto place = [](const char* part, const VolumeLayout& v) {
            return "dd if=" + std::string(part) +
                   " of=c.img bs=4096 seek=" + std::to_string(v.firstSector) +
                   " conv=notrunc,sparse status=none; rm " + part + "; ";
        };
        const std::string script =
            "set -e; cd " + ShellQuoted(disks) + "; export MTOOLS_SKIP_CHECK=1; truncate -s " +
            std::to_string(kNtfs.sectors * kSectorBytes) +
            " ntfs.part; mkntfs -F -Q -q -s 4096 -c 4096 -p " + std::to_string(kNtfs.firstSector) +
            " -H 64 -S 32 -L KVROAD ntfs.part 2>/dev/null; for f in ntfs/*; do ntfscp -f ntfs.part "
            "\"$f\" \"/$(basename \"$f\")\" >/dev/null; done; " +
            fat("fat32", 32, kFat32, "KVFAT32") + fat("fat16", 16, kFat16, "KVFAT16") +
            "truncate -s " + std::to_string(kDiskSectors * kSectorBytes) + " c.img; printf '" +
            std::to_string(kNtfs.firstSector) + "," + std::to_string(kNtfs.sectors) + ",7\\n" +
            std::to_string(kFat32.firstSector) + "," + std::to_string(kFat32.sectors) + ",c\\n" +
            std::to_string(kFat16.firstSector) + "," + std::to_string(kFat16.sectors) +
            ",6\\n' | sfdisk -q c.img >/dev/null; " + place("ntfs.part", kNtfs) +
            place("fat32.part", kFat32) + place("fat16.part", kFat16) + "echo made";
        int status = 0;
        const std::string output = RunShell("sh -c " + ShellQuoted(script) + " 2>&1", &status);
        ASSERT_EQ(status, 0) << output;
    }

    bool WriteVolumeFile(char letter, const std::string& name, const std::string& content) {
        volumeFiles_[letter][name] = content;
        return WriteMachineFile(OnVolume(letter, name), content);
    }

    // Writes `data` into an existing file at `offset`, the rest kept.
    bool ChangeVolumeFile(char letter, const std::string& name, UINT64 offset,
                          const std::string& data) {
        std::string& content = volumeFiles_[letter][name];
        if (content.size() < offset + data.size()) {
            content.resize(offset + data.size(), '\0');
        }
        content.replace(offset, data.size(), data);
        HANDLE file = CreateFileW(OnVolume(letter, name).c_str(), GENERIC_WRITE, 0, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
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

    bool DeleteVolumeFile(char letter, const std::string& name) {
        volumeFiles_[letter].erase(name);
        return DeleteFileW(OnVolume(letter, name).c_str()) != FALSE;
    }

    // Changes on every volume: a file added, one changed in its middle, one
    // grown, one deleted.
    void ChangeEveryVolume() {
        ASSERT_TRUE(WriteVolumeFile('C', "added.bin", RandomBytes(90000, 91)));
        ASSERT_TRUE(ChangeVolumeFile('C', "file1.bin", 30000, RandomBytes(9000, 92)));
        ASSERT_TRUE(DeleteVolumeFile('C', "notes.txt"));
        ASSERT_TRUE(WriteVolumeFile('E', "added with a long name.bin", RandomBytes(200000, 93)));
        ASSERT_TRUE(ChangeVolumeFile('E', "Quarterly report.bin", 70000, RandomBytes(20000, 94)));
        ASSERT_TRUE(ChangeVolumeFile('E', "notes.txt", 600, RandomBytes(9000, 95)));  // grows
        ASSERT_TRUE(DeleteVolumeFile('E', "docs/old.dat"));
        ASSERT_TRUE(WriteVolumeFile('F', "docs/new.txt", RandomBytes(3000, 96)));
        ASSERT_TRUE(ChangeVolumeFile('F', "archive 2026.bin", 100000, RandomBytes(50000, 97)));
        ASSERT_TRUE(ChangeVolumeFile('F', "small.txt", 50, RandomBytes(12000, 98)));  // grows
    }

    // The volume as it lies in the machine's disk image now, copied to a file.
    std::string CopyOfVolume(const VolumeLayout& v) const {
        const std::string path = machine_.Root() + "/volume-" + v.letter + ".img";
        RunShell("dd if=" + ShellQuoted(machine_.Root() + "/disks/c.img") +
                 " of=" + ShellQuoted(path) + " bs=4096 skip=" + std::to_string(v.firstSector) +
                 " count=" + std::to_string(v.sectors) + " conv=sparse status=none");
        return path;
    }

    // The server's image of a FAT volume checks clean, holds the test's files
    // byte for byte, and lists what the volume lists now: the test wrote
    // nothing since the last snapshot, and the system writes nothing on the
    // volume but its map file (none after a one-time backup).
    void ExpectFatImageHoldsTheFiles(const VolumeLayout& v, bool mapFile) const {
        const std::string image = testbed_.ImagePath(kClient, v.image);
        ASSERT_FALSE(image.empty()) << v.image << "\n" << testbed_.CommandLog();
        std::vector<std::string> others = {"::/docs/"};
        if (mapFile) {
            others.push_back("::/diskmap.cib");
        }
        ExpectFatImageHolds(image, volumeFiles_.at(v.letter), others, CopyOfVolume(v),
                            std::string(1, v.letter) + ": ");
    }

    // The server's image of the NTFS volume holds the test's files byte for
    // byte and no file the test deleted.
    void ExpectNtfsImageHoldsTheFiles(bool mapFile, const std::vector<std::string>& deleted) const {
        const std::string image = testbed_.ImagePath(kClient, kNtfs.image);
        ASSERT_FALSE(image.empty()) << kNtfs.image << "\n" << testbed_.CommandLog();
        for (const auto& [name, content] : volumeFiles_.at('C')) {
            int status = 0;
            const std::string read =
                RunShell("ntfscat " + ShellQuoted(image) + " " + ShellQuoted("/" + name), &status);
            EXPECT_EQ(status, 0) << "C: " << name;
            EXPECT_TRUE(read == content) << "C: " << name << ": " << read.size() << " bytes read";
        }
        const std::string listing = RunShell("ntfsls " + ShellQuoted(image));
        for (const std::string& name : deleted) {
            EXPECT_EQ(listing.find(name + "\n"), std::string::npos) << name << "\n" << listing;
        }
        EXPECT_EQ(listing.find("diskmap.cib\n") != std::string::npos, mapFile) << listing;
    }

    // mapFile: the volumes hold the change map's file (protection).
    void ExpectEveryVolumeOnTheServer(bool mapFile,
                                      const std::vector<std::string>& ntfsDeleted = {}) const {
        ExpectNtfsImageHoldsTheFiles(mapFile, ntfsDeleted);
        ExpectFatImageHoldsTheFiles(kFat32, mapFile);
        ExpectFatImageHoldsTheFiles(kFat16, mapFile);
    }

    // The server's boot record of the disk: the disk's first 32,256 bytes.
    void ExpectBootRecordOnTheServer() const {
        std::string path = testbed_.ImageFolder(kClient);
        path.replace(path.rfind("images"), 6, "files");
        path += "/d0000-mbrec.img";
        ASSERT_TRUE(std::filesystem::exists(path)) << testbed_.CommandLog();
        const std::string stored = ReadWhole(path);
        EXPECT_EQ(stored.size(), kBootRecordBytes);
        std::string disk(kBootRecordBytes, '\0');
        std::ifstream(machine_.Root() + "/disks/c.img", std::ios::binary)
            .read(disk.data(), static_cast<std::streamsize>(disk.size()));
        EXPECT_TRUE(stored == disk) << "the server's boot record is not the disk's first bytes";
    }

    // The server's table of contents places every volume in 512-byte sectors,
    // as the image streams count them.
    void ExpectTableOfContentsOnTheServer() const {
        std::string path = testbed_.ImageFolder(kClient);
        path.replace(path.rfind("images"), 6, "files");
        const std::string toc = ReadWhole(path + "/toc.toc");
        for (const VolumeLayout& v : {kNtfs, kFat32, kFat16}) {
            const std::string entry = "name:" + std::string(v.image) + "\r\nsig:";
            const size_t at = toc.find(entry);
            ASSERT_NE(at, std::string::npos) << toc;
            const std::string figures = "lba:" + std::to_string(v.firstSector * 8) +
                                        "\r\nnsect:" + std::to_string(v.sectors * 8) + "\r\n";
            EXPECT_EQ(toc.find(figures, at), at + entry.size() + 11) << v.image << "\n" << toc;
        }
        const std::string last =
            "lastlba:" + std::to_string((kFat16.firstSector + kFat16.sectors) * 8);
        EXPECT_NE(toc.find(last + "\r\n"), std::string::npos) << toc;
    }

    std::map<char, std::map<std::string, std::string>> volumeFiles_;
};

TEST_P(LargeSectorDisk, AOneTimeBackupKeepsTheBootRecordAndEveryVolumeOnTheServer) {
    ServiceStartup(false);
    SetEvent(Globals().events.backup[kBackupStatic]);
    const DbBsiRow bsi = WaitForBackupEnd();
    ServiceShutdown(false, nullptr);
    ASSERT_EQ(bsi.state, ZQSDB_STATEBSI_COMPLETED) << bsi.errcode1 << "/" << bsi.errcode2 << "\n"
                                                   << Log();
    ExpectBootRecordOnTheServer();
    ExpectTableOfContentsOnTheServer();
    ExpectEveryVolumeOnTheServer(false);
}

TEST_P(LargeSectorDisk, ChangesOnEveryVolumeReachTheServersImagesAtTheNextSync) {
    ASSERT_NO_FATAL_FAILURE(StartPausedProtection());
    ExpectBootRecordOnTheServer();
    ExpectEveryVolumeOnTheServer(true);

    ASSERT_NO_FATAL_FAILURE(ChangeEveryVolume());
    ASSERT_NO_FATAL_FAILURE(SyncOnce());
    ServiceShutdown(false, nullptr);

    ExpectEveryVolumeOnTheServer(true, {"notes.txt"});
}

// Identity mode (crypt 1) and raw mode (crypt 0).
INSTANTIATE_TEST_SUITE_P(BothModes, LargeSectorDisk, ::testing::Values(1, 0));

}  // namespace
}  // namespace kvws
