// The TOC files and diskio.log written and read through the platform's local
// files, in a machine folder of the test's own.
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include <kvDiskProbe.h>
#include <win32/wtext.h>

#include "disk_images.h"
#include "text_pattern.h"
#include "disk_log.h"
#include "machine_facts.h"
#include "toc_binary.h"
#include "toc_build.h"
#include "toc_text.h"

namespace kvprobe::test {
namespace {

namespace fs = std::filesystem;

// The machine folder is chosen before the platform first looks for it.
class MachineFolder : public ::testing::Environment {
public:
    // A function-local static, so one temporary folder is made on first use and lasts for the
    // whole run.
    static TempDir& Root() {
        static TempDir root;
        return root;
    }
    // Global environments are set up before any test runs, so the platform only ever sees this
    // folder.
    void SetUp() override { setenv("KV_MACHINE_ROOT", Root().path().c_str(), 1); }
};
[[maybe_unused]] ::testing::Environment* const g_machine =
    ::testing::AddGlobalTestEnvironment(new MachineFolder);

std::u16string Wide(const std::string& path) {
    return kv::ToUtf16(path);
}

// Converts to UTF-8 and turns backslashes into slashes, so the library's path can be used with
// std::filesystem.
std::string Native(const WCHAR* path) {
    std::string text = kv::ToUtf8(path);
    for (char& c : text) {
        if (c == '\\') {
            c = '/';
        }
    }
    return text;
}

std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteAll(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// Each disk gets a boot record and one NTFS volume whose letter is 'C' plus the disk index. The
// index is written as one digit into the names, so the names are only correct up to 10 disks.
std::unique_ptr<TocDataStruct> SampleToc(UINT32 disks) {
    std::unique_ptr<TocDataStruct> toc(new TocDataStruct);
    ResetToc(*toc);
    toc->DiskCount = disks;
    for (UINT32 i = 0; i < disks; ++i) {
        TocDisk& disk = toc->Disks[i];
        disk.WinDiskNo = i;
        disk.DiskStatus = KV_DISK_STATUS_BASIC;
        disk.VolumeCount = 2;
        disk.SectorSize = 512;
        // 18 bytes are the 8 units of the text plus a terminator; 32 bytes below are 15 units plus
        // a terminator.
        memcpy(disk.Signature, u"1A2B3C4D", 18);
        memcpy(disk.Volumes[0].Name, u"d0000-mbrec.img", 32);
        disk.Volumes[0].Name[3] = static_cast<WCHAR>(u'0' + i);
        disk.Volumes[0].NSect = 63;
        memcpy(disk.Volumes[1].Name, u"d0000-p0001.bkp", 32);
        disk.Volumes[1].Name[3] = static_cast<WCHAR>(u'0' + i);
        disk.Volumes[1].FSID = 0x07;
        disk.Volumes[1].DriveLetter = static_cast<WCHAR>(u'C' + i);
        // The table shows this serial as "0001-0002".
        disk.Volumes[1].VolumeSerial = 0x00010002;
        disk.Volumes[1].Lba = 2048;
        disk.Volumes[1].NSect = 4096;
    }
    return toc;
}

class TocFilesTest : public ::testing::Test {
protected:
    std::string Path(const std::string& name) const { return dir_.File(name); }
    TempDir dir_;
};

TEST_F(TocFilesTest, TextTableFileIsTheTableTextWithCrLf) {
    auto toc = SampleToc(1);
    std::string path = Path("dsk.toc");
    ASSERT_EQ(ZQPRB_GenerateTocFile(Wide(path).c_str(), toc.get(), 1), 0u);
    // The boot record is listed with lba 0 and nsect 1, even though NSect is 63. lastlba is the
    // end of the last volume: 2048 + 4096 = 6144.
    EXPECT_EQ(
        ReadAll(path),
        "[Head]\r\nClient:windows\r\nPhyDisks:1\r\nBkpDisks:QM\r\n[End]\r\n\r\n[Disk0]\r\n"
        "name:d0000-mbrec.img\r\nsig:1A2B3C4D\r\nlba:0\r\nnsect:1\r\nlgc:NIL\r\nfs:NIL\r\n\r\n"
        "name:d0000-p0001.bkp\r\nsig:0001-0002\r\nlba:2048\r\nnsect:4096\r\nlgc:C\r\n"
        "fs:0x07\r\n\r\nlastlba:6144\r\n[End]\r\n\r\n");
    // The temporary file the table is written under first must be gone after success.
    EXPECT_FALSE(fs::exists(path + ".new"));
}

// The server's table and the dump count 512-byte sectors, as the image
// streams do, on a disk of 4096-byte sectors too.
TEST_F(TocFilesTest, ADiskOfLargeSectorsIsCountedIn512ByteSectors) {
    // With 4096-byte sectors, each count is multiplied by 8: lba 2048 becomes 16384, nsect 4096
    // becomes 32768, and lastlba is 16384 + 32768 = 49152.
    auto toc = SampleToc(1);
    toc->Disks[0].SectorSize = 4096;
    std::string path = Path("toc.toc");
    ASSERT_EQ(ZQPRB_GenerateTocFile(Wide(path).c_str(), toc.get(), 1), 0u);
    EXPECT_EQ(
        ReadAll(path),
        "[Head]\r\nClient:windows\r\nPhyDisks:1\r\nBkpDisks:QM\r\n[End]\r\n\r\n[Disk0]\r\n"
        "name:d0000-mbrec.img\r\nsig:1A2B3C4D\r\nlba:0\r\nnsect:1\r\nlgc:NIL\r\nfs:NIL\r\n\r\n"
        "name:d0000-p0001.bkp\r\nsig:0001-0002\r\nlba:16384\r\nnsect:32768\r\nlgc:C\r\n"
        "fs:0x07\r\n\r\nlastlba:49152\r\n[End]\r\n\r\n");
    ::testing::internal::CaptureStdout();
    ZQPRB_PrintTocStructure(toc.get());
    const std::string dump = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(dump.find("  LBA: 16384 512-byte sectors\n"), std::string::npos) << dump;
    EXPECT_NE(dump.find("  nSect: 32768 512-byte sectors\n"), std::string::npos) << dump;
}

TEST_F(TocFilesTest, TextTableInAMissingFolderFailsWithoutFile) {
    auto toc = SampleToc(1);
    std::string path = Path("missing/dsk.toc");
    // An open error gives 16008, and the library does not create the missing folder.
    EXPECT_EQ(ZQPRB_GenerateTocFile(Wide(path).c_str(), toc.get(), 1), 16008u);
    EXPECT_FALSE(fs::exists(Path("missing")));
}

// Identical content compares equal (0), even with the file compared to itself. One disk fewer or
// an extra trailing line gives 16007, and a missing file on either side gives 16006.
TEST_F(TocFilesTest, CompareFindsRemovedDisksAndMissingFiles) {
    auto three = SampleToc(3);
    auto two = SampleToc(2);
    std::string dsk = Path("dsk.toc");
    std::string same = Path("same.toc");
    std::string fewer = Path("new.toc");
    ASSERT_EQ(ZQPRB_GenerateTocFile(Wide(dsk).c_str(), three.get(), 1), 0u);
    ASSERT_EQ(ZQPRB_GenerateTocFile(Wide(same).c_str(), three.get(), 1), 0u);
    ASSERT_EQ(ZQPRB_GenerateTocFile(Wide(fewer).c_str(), two.get(), 1), 0u);
    EXPECT_EQ(ZQPRB_TocCompare(Wide(dsk).c_str(), Wide(dsk).c_str()), 0u);
    EXPECT_EQ(ZQPRB_TocCompare(Wide(dsk).c_str(), Wide(same).c_str()), 0u);
    EXPECT_EQ(ZQPRB_TocCompare(Wide(dsk).c_str(), Wide(fewer).c_str()), 16007u);
    WriteAll(Path("longer.toc"), ReadAll(dsk) + "lastlba:1\r\n");
    EXPECT_EQ(ZQPRB_TocCompare(Wide(dsk).c_str(), Wide(Path("longer.toc")).c_str()), 16007u);
    EXPECT_EQ(ZQPRB_TocCompare(Wide(dsk).c_str(), Wide(Path("absent.toc")).c_str()), 16006u);
    EXPECT_EQ(ZQPRB_TocCompare(Wide(Path("absent.toc")).c_str(), Wide(dsk).c_str()), 16006u);
}

TEST_F(TocFilesTest, BinaryTableRoundTripsWithRunTimeFieldsReset) {
    auto live = SampleToc(2);
    TocVolume& v = live->Disks[1].Volumes[1];
    // 96 bytes are the 47 units of the path plus a terminator.
    memcpy(v.VssSnap, u"\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy3", 96);
    v.MapFileOffset = 0x40000;
    v.ClusterBitmap = 0x1234;
    v.ChangeMap = 0x5678;
    v.UsedClusters = 99;
    std::string path = Path("struct.toc");
    ASSERT_EQ(ZQPRB_WriteTocDataStruct(live.get(), Wide(path).c_str()), 0u);

    std::string bytes = ReadAll(path);
    // The file is exactly one TocDataStruct, with no header or trailer.
    ASSERT_EQ(bytes.size(), sizeof(TocDataStruct));
    size_t volume = 8 + 45896 + 552 + 872;  // disk 1, volume 1
    // At fixed offsets inside that volume's record, the file holds all-ones and zero bytes rather
    // than the run-time values set above.
    EXPECT_EQ(memcmp(bytes.data() + volume + 840, "\xFF\xFF\xFF\xFF", 4), 0);
    EXPECT_EQ(bytes.substr(volume + 848, 20), std::string(20, '\0'));
    EXPECT_EQ(bytes.substr(volume + 584, 256), std::string(256, '\0'));

    std::unique_ptr<TocDataStruct> read(new TocDataStruct);
    ASSERT_EQ(ZQPRB_ReadTocDataStruct(read.get(), Wide(path).c_str()), 0u);
    std::unique_ptr<TocDataStruct> expected(new TocDataStruct);
    // The expected record is the live one prepared for the file; what is read back must match it
    // byte for byte.
    PrepareTocForFile(*live, *expected);
    EXPECT_EQ(memcmp(read.get(), expected.get(), sizeof(TocDataStruct)), 0);
    EXPECT_EQ(v.UsedClusters, 99u);  // writing never changes the caller's record
}

TEST_F(TocFilesTest, BinaryTableReaderRefusesShortAndMissingFilesAndClampsCounts) {
    std::unique_ptr<TocDataStruct> toc(new TocDataStruct);
    // A missing file gives 16063, and a file shorter than the record gives 16064.
    EXPECT_EQ(ZQPRB_ReadTocDataStruct(toc.get(), Wide(Path("absent")).c_str()), 16063u);
    WriteAll(Path("short.toc"), std::string(100, '\x01'));
    EXPECT_EQ(ZQPRB_ReadTocDataStruct(toc.get(), Wide(Path("short.toc")).c_str()), 16064u);
    // The partial bytes are kept, but a disk count read as 0x01010101 is clamped to 10.
    EXPECT_EQ(toc->DiskCount, 10u);  // the partial data stays, its counts clamped
    WriteAll(Path("hostile.toc"), std::string(sizeof(TocDataStruct) + 10, '\x41'));
    // An oversized file is accepted and its extra bytes are ignored. Its 0x41 bytes are clamped to
    // 10 disks and 52 volumes, each label is cut with a terminator, and run-time fields are
    // zeroed.
    EXPECT_EQ(ZQPRB_ReadTocDataStruct(toc.get(), Wide(Path("hostile.toc")).c_str()), 0u);
    EXPECT_EQ(toc->DiskCount, 10u);
    EXPECT_EQ(toc->Disks[4].VolumeCount, 52u);
    EXPECT_EQ(toc->Disks[4].Volumes[3].Label[127], 0);
    EXPECT_EQ(toc->Disks[4].Volumes[3].ClusterBitmap, 0u);
}

// A file-size limit makes every write past 16 KiB fail part way.
TEST_F(TocFilesTest, FailedWritesLeaveThePreviousFileAndNoPartialOne) {
    auto toc = SampleToc(2);
    std::string binary = Path("struct.toc");
    std::string text = Path("toc.toc");
    WriteAll(binary, "previous");
    // The old text file is already bigger than the limit; only new writes are stopped by the
    // limit.
    WriteAll(text, std::string(70000, 'p'));
    auto big = SampleToc(10);
    for (TocDisk& disk : big->Disks) {
        disk.Selected = 1;
        disk.VolumeCount = 52;
        for (TocVolume& v : disk.Volumes) {
            v.FSID = 0x07;
            memcpy(v.Name, u"d0000-p0001.bkp", 32);
        }
    }

    // With SIGXFSZ ignored, going past the limit makes the write fail instead of killing the test
    // process.
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    struct rlimit limited = saved;
    limited.rlim_cur = 16384;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
    UINT32 binaryResult = ZQPRB_WriteTocDataStruct(toc.get(), Wide(binary).c_str());
    UINT32 textResult = ZQPRB_GenerateTocFile(Wide(text).c_str(), big.get(), 0);
    // The limit is restored before any expectation runs, so later tests and the final reads are
    // not limited.
    setrlimit(RLIMIT_FSIZE, &saved);

    EXPECT_EQ(binaryResult, 16062u);
    EXPECT_EQ(textResult, 16008u);
    EXPECT_EQ(ReadAll(binary), "previous");
    // Comparing with == inside EXPECT_TRUE keeps a 70000-byte mismatch out of the failure message.
    EXPECT_TRUE(ReadAll(text) == std::string(70000, 'p'));
    EXPECT_FALSE(fs::exists(binary + ".new"));
    EXPECT_FALSE(fs::exists(text + ".new"));
}

TEST(DiskLogFile, LinesAreAppendedOnlyWhenTheDataFolderExists) {
    WCHAR folder[512];
    ASSERT_TRUE(DataFolderPath(folder, 512));
    std::string native = Native(folder);
    fs::remove_all(native);
    // With the data folder removed, the log line is dropped and the folder is not created.
    WriteDiskLog(160216, kNoPartitionTableCode, u"Disk %u", 3u);
    EXPECT_FALSE(fs::exists(native));  // the log never creates its folder

    fs::create_directories(native);
    WriteDiskLog(160216, kNoPartitionTableCode, u"Disk %u", 3u);
    WriteDiskLog(160207, 1000, u"Disk %u, MBR->EMPTY", 0u);
    std::string log = ReadAll(native + "/diskio.log");
    // Each line is a date, a time, the bracketed code, the bracketed internal name and the text,
    // ending in CRLF. A code with no name, like 10021, shows as "Unknown (10021)", and 1000 shows
    // as KVZ_INFORMATION.
    const std::string lines =
        "[0-9]{2}/[0-9]{2}/[0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2} \\[160216\\]\\[Unknown "
        "\\(10021\\)\\]: "
        "Disk 3\r\n"
        "[0-9]{2}/[0-9]{2}/[0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2} \\[160207\\]\\[KVZ_INFORMATION\\]: "
        "Disk "
        "0, MBR->EMPTY\r\n";
    // The whole log must be exactly the two lines, so the dropped line from before the folder
    // existed is absent too.
    EXPECT_TRUE(MatchesWhole(log, lines)) << log;
}

TEST(DataFolder, FlagFileCountsOnlyInsideAnExistingFolder) {
    WCHAR folder[512];
    ASSERT_TRUE(DataFolderPath(folder, 512));
    std::string native = Native(folder);
    fs::remove_all(native);
    // The flag file counts only when the folder exists and the file is in it; the folder alone is
    // not enough.
    EXPECT_FALSE(DataFolderHasFlagFile(u"allow.iscsi"));
    fs::create_directories(native);
    EXPECT_FALSE(DataFolderHasFlagFile(u"allow.iscsi"));
    WriteAll(native + "/allow.iscsi", "");
    EXPECT_TRUE(DataFolderHasFlagFile(u"allow.iscsi"));
}

}  // namespace
}  // namespace kvprobe::test
