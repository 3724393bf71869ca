// The defragmenter on NTFS volumes: single files made contiguous, fragmented
// free space, whole-volume runs with pinned files and safeboot.fs, and the
// drives a run over every drive skips; on FAT volumes, whole runs and the
// zones a file is kept out of.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include <kvDiskProbe.h>

#include "cluster_maps.h"
#include "defrag_context.h"
#include "volume_fixture.h"

namespace kvprobe::test {
namespace {

class DefragTest : public VolumeTest {
protected:
    // The library volume behind C:, used for writing and reading files directly.
    KvVolume* volume() { return machine_->Volume(u'C'); }
};

TEST_F(DefragTest, AFileInOneRunIsLeftAlone) {
    SetUpMachine(16, false);
    ASSERT_TRUE(WriteVolumeFile(volume(), u"\\one.bin", PatternBytes(6 * 4096, 1)));
    std::vector<FileExtent> before = ExtentsOf(*machine_, u"C:\\one.bin");
    UINT32 runs = 0;
    // In mode 1 a file already in one run is reported as one run and keeps its first lcn.
    EXPECT_EQ(DefragmentFile(*machine_, u"C:\\one.bin", 1, &runs), ZQPRB_SUCCESS);
    EXPECT_EQ(runs, 1u);
    EXPECT_EQ(ExtentsOf(*machine_, u"C:\\one.bin")[0].lcn, before[0].lcn);
}

TEST_F(DefragTest, AFileInTwoRunsBecomesOneRunWithTheSameBytes) {
    SetUpMachine(16, false);
    // MakeTwoRunFile returns the bytes it wrote, or nothing on failure; the next line checks that
    // the file lies in two runs.
    std::vector<unsigned char> bytes =
        MakeTwoRunFile(*machine_, u"C:\\diskmap.cib", 24, 4096, 50, 2);
    ASSERT_FALSE(bytes.empty());
    ASSERT_EQ(DiskRunsOf(*machine_, u"C:\\diskmap.cib"), 2u);
    UINT32 runs = 0;
    EXPECT_EQ(DefragmentFile(*machine_, u"C:\\diskmap.cib", 1, &runs), ZQPRB_SUCCESS);
    EXPECT_EQ(runs, 1u);
    EXPECT_EQ(DiskRunsOf(*machine_, u"C:\\diskmap.cib"), 1u);
    EXPECT_EQ(ReadVolumeFile(volume(), u"\\diskmap.cib"), bytes);
    UINT64 start = 0;
    UINT64 end = 0;
    UINT32 count = 0;
    // start and end here span 24 × 4096 bytes, which is one run covering the file's 24 clusters.
    EXPECT_EQ(LocateFileClusters(*machine_, u"C:\\diskmap.cib", nullptr, nullptr, 1, &start, &end,
                                 nullptr, &count),
              ZQPRB_SUCCESS);
    EXPECT_EQ(end - start, 24u * 4096);
    // Every handle the defragmenter opened must be closed again.
    EXPECT_EQ(machine_->OpenHandleCount(), 0u);
}

TEST_F(DefragTest, FragmentedFreeSpaceLeavesTheFileInRunsAndSays16051) {
    SetUpMachine(16, false);
    // Files of 16 clusters, then plug files that take every free cluster
    // left; every other 16-cluster file is freed and the rest pinned: no free
    // run holds more than 16 clusters, and nothing can be moved out of the way.
    // The files are created empty first, while the file table can still grow.
    std::vector<std::u16string> names;
    // 400 names "\faa", "\fab" and so on, built from two letters; i / 26 % 26 keeps them unique up
    // to 676.
    for (int i = 0; i < 400; ++i) {
        names.push_back(u"\\f" + std::u16string(1, u'a' + i / 26 % 26) +
                        std::u16string(1, u'a' + i % 26));
        ASSERT_TRUE(WriteVolumeFile(volume(), names.back(), {}));
    }
    size_t next = 0;
    std::vector<std::u16string> fillers;
    std::vector<std::u16string> plugs;
    // Each name is filled at 16 clusters while writes succeed. The name whose write fails is
    // emptied and retried at 4 clusters, then at 1, so the volume ends full with 16-cluster
    // fillers followed by smaller plugs.
    for (UINT32 clusters : {16u, 4u, 1u}) {
        for (; next < names.size(); ++next) {
            if (!WriteVolumeFile(volume(), names[next], PatternBytes(clusters * 4096, next))) {
                ASSERT_TRUE(WriteVolumeFile(volume(), names[next], {}));
                break;
            }
            (clusters == 16 ? fillers : plugs).push_back(names[next]);
        }
    }
    // Some names must remain, showing the volume filled before they ran out, and there must be
    // enough fillers to leave many gaps.
    ASSERT_LT(next, names.size());
    ASSERT_GT(fillers.size(), 100u);
    std::vector<HANDLE> pins;
    // The plugs are pinned so the defragmenter cannot move them.
    for (const std::u16string& name : plugs) {
        HANDLE pin = INVALID_HANDLE_VALUE;
        ASSERT_EQ(OpenPinnedFile(*machine_, (u"C:" + name).c_str(), &pin), ZQPRB_SUCCESS);
        pins.push_back(pin);
    }
    // Every other filler in disk order.
    std::sort(
        fillers.begin(), fillers.end(), [&](const std::u16string& a, const std::u16string& b) {
            return ExtentsOf(*machine_, u"C:" + a)[0].lcn < ExtentsOf(*machine_, u"C:" + b)[0].lcn;
        });
    // Deleting the even-ranked fillers in disk order and pinning the odd ones leaves free gaps of
    // 16 clusters between pinned files.
    for (size_t i = 0; i < fillers.size(); ++i) {
        if (i % 2 == 0) {
            ASSERT_EQ(KvVolumeDeleteFile(volume(), fillers[i].c_str()), ERROR_SUCCESS);
        } else {
            HANDLE pin = INVALID_HANDLE_VALUE;
            ASSERT_EQ(OpenPinnedFile(*machine_, (u"C:" + fillers[i]).c_str(), &pin), ZQPRB_SUCCESS);
            pins.push_back(pin);
        }
    }
    // 40 clusters fit in no 16-cluster gap, so the file lands in at least two runs.
    std::vector<unsigned char> bytes = PatternBytes(40 * 4096, 77);
    ASSERT_TRUE(WriteVolumeFile(volume(), u"\\diskmap.cib", bytes));
    const size_t before = DiskRunsOf(*machine_, u"C:\\diskmap.cib");
    ASSERT_GE(before, 2u);
    UINT32 runs = 0;
    // The move fails, but the reported runs match the file's actual runs and its bytes are
    // unchanged.
    EXPECT_EQ(DefragmentFile(*machine_, u"C:\\diskmap.cib", 1, &runs),
              ZQPRB_ERR_DEFRAG_EXCEED_MAXLCN);
    EXPECT_GE(runs, 2u);
    EXPECT_EQ(runs, DiskRunsOf(*machine_, u"C:\\diskmap.cib"));
    EXPECT_EQ(ReadVolumeFile(volume(), u"\\diskmap.cib"), bytes);
    for (HANDLE& pin : pins) {
        ClosePinnedFile(*machine_, &pin);
    }
}

// A file's content and extents, recorded before the run for comparison afterwards.
struct FileState {
    std::vector<unsigned char> bytes;
    std::vector<FileExtent> extents;
};

TEST_F(DefragTest, WholeVolumeRunKeepsContentsAndPinnedFilesAndSafebootInPlace) {
    SetUpMachine(32, false);
    ASSERT_EQ(KvVolumeCreateDirectory(volume(), u"\\docs"), ERROR_SUCCESS);
    ASSERT_EQ(KvVolumeCreateDirectory(volume(), u"\\Boot"), ERROR_SUCCESS);
    const std::vector<std::u16string> fragmentedFiles = {u"C:\\a.bin", u"C:\\docs\\b.bin",
                                                         u"C:\\docs\\c.bin", u"C:\\d.bin"};
    unsigned seed = 10;
    for (const std::u16string& path : fragmentedFiles) {
        // Sizes follow the seed: 10 + seed % 7 gives 13, 14, 15 and 16 clusters for seeds 10 to
        // 13. Each small file, written after the increment, takes seed % 10 and so is named small1
        // to small4.
        ASSERT_FALSE(MakeTwoRunFile(*machine_, path, 10 + seed % 7, 4096, 30 + seed, seed).empty());
        ++seed;
        ASSERT_TRUE(WriteVolumeFile(volume(),
                                    u"\\docs\\small" + std::u16string(1, u'0' + seed % 10),
                                    PatternBytes(3 * 4096 + 100, seed)));
    }
    ASSERT_FALSE(MakeTwoRunFile(*machine_, u"C:\\pinned.bin", 8, 4096, 20, 40).empty());
    ASSERT_FALSE(MakeTwoRunFile(*machine_, u"C:\\Boot\\safeboot.fs", 8, 4096, 25, 41).empty());
    ASSERT_TRUE(WriteVolumeFile(volume(), u"\\note.txt", PatternBytes(300, 42)));

    const std::vector<std::u16string> allFiles = {
        u"C:\\a.bin",        u"C:\\docs\\b.bin",       u"C:\\docs\\c.bin", u"C:\\d.bin",
        u"C:\\pinned.bin",   u"C:\\Boot\\safeboot.fs", u"C:\\note.txt",    u"C:\\docs\\small1",
        u"C:\\docs\\small2", u"C:\\docs\\small3",      u"C:\\docs\\small4"};
    std::map<std::u16string, FileState> before;
    size_t fragmentsBefore = 0;
    for (const std::u16string& path : allFiles) {
        // substr(2) drops "C:" to give the library's volume-relative path.
        before[path] = {ReadVolumeFile(volume(), path.substr(2)), ExtentsOf(*machine_, path)};
        ASSERT_FALSE(before[path].bytes.empty());
        fragmentsBefore += DiskRunsOf(*machine_, path);
    }
    HANDLE pin = INVALID_HANDLE_VALUE;
    // pinned.bin stays open and pinned for the whole run in mode 3 at speed 100.
    ASSERT_EQ(OpenPinnedFile(*machine_, u"C:\\pinned.bin", &pin), ZQPRB_SUCCESS);

    RunDefrag(*machine_, u"C:\\", 3, 100);

    size_t fragmentsAfter = 0;
    for (const std::u16string& path : allFiles) {
        SCOPED_TRACE(std::string(path.begin(), path.end()));
        EXPECT_EQ(ReadVolumeFile(volume(), path.substr(2)), before[path].bytes);
        fragmentsAfter += DiskRunsOf(*machine_, path);
    }
    // The total number of runs must drop and each fragmented file must end in one run, while the
    // pinned file and safeboot.fs keep the lcn of every extent.
    EXPECT_LT(fragmentsAfter, fragmentsBefore);
    for (const std::u16string& path : fragmentedFiles) {
        EXPECT_EQ(DiskRunsOf(*machine_, path), 1u);
    }
    for (const std::u16string& path :
         {std::u16string(u"C:\\pinned.bin"), std::u16string(u"C:\\Boot\\safeboot.fs")}) {
        std::vector<FileExtent> after = ExtentsOf(*machine_, path);
        ASSERT_EQ(after.size(), before[path].extents.size());
        for (size_t i = 0; i < after.size(); ++i) {
            EXPECT_EQ(after[i].lcn, before[path].extents[i].lcn);
        }
    }
    ClosePinnedFile(*machine_, &pin);
    EXPECT_EQ(machine_->OpenHandleCount(), 0u);
}

// The highest cluster in use by any of the files.
INT64 HighestCluster(VolumeIo& io, const std::vector<std::u16string>& paths) {
    INT64 highest = -1;
    for (const std::u16string& path : paths) {
        for (const FileExtent& extent : ExtentsOf(io, path)) {
            // Negative lcns are holes and are skipped. The last cluster of an extent is lcn +
            // length − 1, so an extent of 4 clusters at 100 gives 103. The result stays -1 when
            // nothing lies on disk.
            if (extent.lcn >= 0) {
                highest = std::max(
                    highest, extent.lcn + static_cast<INT64>(extent.nextVcn - extent.vcn) - 1);
            }
        }
    }
    return highest;
}

TEST_F(DefragTest, EachModeKeepsTheBytes) {
    struct Case {
        UINT32 mode;
        UINT32 speed;
        bool defragments;  // every file ends in one run
    } cases[] = {{1, 100, true}, {2, 90, true}, {4, 100, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        SetUpMachine(16, false);
        std::vector<std::u16string> paths = {u"C:\\one.bin", u"C:\\two.bin", u"C:\\three.bin"};
        std::vector<std::vector<unsigned char>> bytes;
        unsigned seed = 60;
        for (const std::u16string& path : paths) {
            bytes.push_back(MakeTwoRunFile(*machine_, path, 12, 4096, 200 + seed, seed));
            ASSERT_FALSE(bytes.back().empty());
            ++seed;
        }
        const INT64 highestBefore = HighestCluster(*machine_, paths);
        RunDefrag(*machine_, u"C:\\", c.mode, c.speed);
        for (size_t i = 0; i < paths.size(); ++i) {
            EXPECT_EQ(ReadVolumeFile(volume(), paths[i].substr(2)), bytes[i]);
            if (c.defragments) {
                EXPECT_EQ(DiskRunsOf(*machine_, paths[i]), 1u);
            }
        }
        if (c.mode == 4) {
            EXPECT_LT(HighestCluster(*machine_, paths), highestBefore);
        }
        EXPECT_EQ(machine_->OpenHandleCount(), 0u);
        // The machine is dropped here before the next case builds a new one.
        machine_.reset();
    }
}

// The machine's devices and names on a clock of the test's own: every device
// call works 3 ms, a sleep passes its time and nothing else does. At the end
// of each sleep the run has worked `speed` percent of the time since it began.
class ClockedIo final : public DefragIo {
public:
    explicit ClockedIo(DefragIo& inner) : inner_(inner) {}

    // One record per sleep, used to compare the time elapsed with the work done.
    struct Sleep {
        UINT64 endMs;   // the clock when it ended
        UINT64 workMs;  // the work done before it
    };
    static constexpr UINT64 kStartMs = 1'000'000;
    static constexpr UINT64 kCallMs = 3;
    std::vector<Sleep> sleeps;
    UINT64 workMs = 0;

    // Open, Control, Read, FindFirst and FindNext each count as 3 ms of work; the other calls pass
    // through and take no time.
    HANDLE Open(const WCHAR* path, DWORD access, DWORD share, DWORD disposition,
                DWORD flags) override {
        Work();
        return inner_.Open(path, access, share, disposition, flags);
    }
    void Close(HANDLE handle) override { inner_.Close(handle); }
    DWORD Control(HANDLE handle, DWORD code, void* input, DWORD inputSize, void* output,
                  DWORD outputSize, DWORD* returned) override {
        Work();
        return inner_.Control(handle, code, input, inputSize, output, outputSize, returned);
    }
    bool Seek(HANDLE handle, INT64 offset) override { return inner_.Seek(handle, offset); }
    bool Read(HANDLE handle, void* buffer, DWORD length, DWORD* done) override {
        Work();
        return inner_.Read(handle, buffer, length, done);
    }
    void Flush(HANDLE handle) override { inner_.Flush(handle); }
    UINT32 VolumeGeometry(const WCHAR* device, UINT32* clusterSize, UINT32* total,
                          UINT64* offset) override {
        return inner_.VolumeGeometry(device, clusterSize, total, offset);
    }
    HANDLE FindFirst(const WCHAR* pattern, WIN32_FIND_DATAW* data) override {
        Work();
        return inner_.FindFirst(pattern, data);
    }
    bool FindNext(HANDLE find, WIN32_FIND_DATAW* data) override {
        Work();
        return inner_.FindNext(find, data);
    }
    void FindClose(HANDLE find) override { inner_.FindClose(find); }
    DWORD FileAttributes(const WCHAR* path) override { return inner_.FileAttributes(path); }
    bool VolumePathName(const WCHAR* path, WCHAR* out, DWORD size) override {
        return inner_.VolumePathName(path, out, size);
    }
    bool VolumeNameForMountPoint(const WCHAR* mountPoint, WCHAR* out, DWORD size) override {
        return inner_.VolumeNameForMountPoint(mountPoint, out, size);
    }
    DWORD LogicalDriveStrings(DWORD size, WCHAR* buffer) override {
        return inner_.LogicalDriveStrings(size, buffer);
    }
    UINT DriveType(const WCHAR* root) override { return inner_.DriveType(root); }
    bool VolumeFlags(const WCHAR* root, DWORD* flags) override {
        return inner_.VolumeFlags(root, flags);
    }
    void EnableBackupPrivilege() override { inner_.EnableBackupPrivilege(); }
    // The clock is this counter alone, so only work and sleeps move it forward.
    UINT64 NowMilliseconds() override { return nowMs_; }
    void SleepMilliseconds(DWORD milliseconds) override {
        nowMs_ += milliseconds;
        sleeps.push_back({nowMs_, workMs});
    }
    // NowFileTime passes through to the inner machine and is not tied to the counted clock.
    UINT64 NowFileTime() override { return inner_.NowFileTime(); }

private:
    void Work() {
        nowMs_ += kCallMs;
        workMs += kCallMs;
    }

    DefragIo& inner_;
    UINT64 nowMs_ = kStartMs;
};

// A run at a lower speed sleeps so that it works that share of its time, and
// only that; at full speed (or a speed outside 1-100) it never sleeps.
TEST_F(DefragTest, TheThrottleKeepsTheRunsShareOfTheTimeAtItsSpeed) {
    struct Case {
        UINT32 speed;
        UINT32 effective;  // the speed the run keeps
    } cases[] = {{100, 100}, {0, 100}, {50, 50}, {1, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE("speed " + std::to_string(c.speed));
        SetUpMachine(16, false);
        std::vector<std::u16string> paths = {u"C:\\one.bin", u"C:\\two.bin"};
        unsigned seed = 80;
        for (const std::u16string& path : paths) {
            ASSERT_FALSE(MakeTwoRunFile(*machine_, path, 12, 4096, 150 + seed, seed).empty());
            ++seed;
        }
        // Only RunDefrag goes through the clock. The checks below use machine_ directly so they
        // add no work.
        ClockedIo io(*machine_);
        RunDefrag(io, u"C:\\", 3, c.speed);
        for (const std::u16string& path : paths) {
            EXPECT_EQ(DiskRunsOf(*machine_, path), 1u);
        }
        ASSERT_GT(io.workMs, 0u);
        if (c.effective == 100) {
            EXPECT_TRUE(io.sleeps.empty());
        } else {
            ASSERT_FALSE(io.sleeps.empty());
            for (const ClockedIo::Sleep& sleep : io.sleeps) {
                EXPECT_EQ(sleep.endMs - ClockedIo::kStartMs, sleep.workMs * 100 / c.effective)
                    << "after " << sleep.workMs << " ms of work";
            }
        }
        EXPECT_EQ(machine_->OpenHandleCount(), 0u);
        machine_.reset();
    }
}

TEST_F(DefragTest, AFatVolumeRunKeepsEveryFileWhole) {
    machine_ = std::make_unique<ImageMachine>();
    ASSERT_TRUE(MakeFat32DiskImage(fatImage(), 48));
    const std::vector<unsigned char> content = PatternBytes(9 * 512 + 7, 12);
    // The file is 9 × 512 + 7 = 4615 bytes under the FAT short name REPORT DOC, and PlaceFat32File
    // must return at least 3.
    ASSERT_GE(PlaceFat32File(fatImage(), "REPORT  DOC", content), 3u);
    ASSERT_TRUE(machine_->AddVolume(u'F', fatImage(), kPartitionOffset, 48ull << 20));
    ASSERT_FALSE(ExtentsOf(*machine_, u"F:\\REPORT.DOC").empty());
    // A whole-volume run looks for the NTFS system files, which a FAT volume
    // does not have, and says so; the FAT clusters it moves on the way keep
    // the file's content.
    UINT32 result = RunDefrag(*machine_, u"F:\\", 3, 100);
    // Either of the two errors is accepted; what is checked is that the file keeps its extents and
    // its bytes.
    EXPECT_TRUE(result == ZQPRB_ERR_DEFRAG_MSG15 || result == ZQPRB_ERR_DEFRAG_MSG71) << result;
    EXPECT_FALSE(ExtentsOf(*machine_, u"F:\\REPORT.DOC").empty());
    EXPECT_EQ(ReadVolumeFile(machine_->Volume(u'F'), u"\\REPORT.DOC"), content);
    EXPECT_EQ(machine_->OpenHandleCount(), 0u);
}

TEST_F(DefragTest, OnAFatVolumeAMapFileGoesToTheFirstGapBehindOnePercentOfTheVolume) {
    machine_ = std::make_unique<ImageMachine>();
    ASSERT_TRUE(MakeFat32DiskImage(fatImage(), 48));
    ASSERT_TRUE(machine_->AddVolume(u'F', fatImage(), kPartitionOffset, 48ull << 20));
    const std::vector<unsigned char> bytes =
        MakeTwoRunFile(*machine_, u"F:\\diskmap.cib", 24, 512, 50, 4);
    ASSERT_FALSE(bytes.empty());
    ASSERT_EQ(DiskRunsOf(*machine_, u"F:\\diskmap.cib"), 2u);
    BYTE* bitmap = nullptr;
    UINT32 totalClusters = 0;
    UINT32 bitmapBytes = 0;
    // The bitmap is read only for totalClusters, with data offset 0 and 512-byte clusters.
    ASSERT_EQ(
        ReadVolumeBitmap(*machine_, u"\\\\.\\F:", 0, 512, &bitmap, &totalClusters, &bitmapBytes),
        ZQPRB_SUCCESS);
    FreeBitmap(&bitmap);
    // FAT has no MFT zones, and the file alone is analysed, no folder: the
    // directory zone is the volume's first 1%, which the file lies in now.
    ASSERT_LT(ExtentsOf(*machine_, u"F:\\diskmap.cib").front().lcn, totalClusters / 100);
    // FreeRunAt's answer for 24 clusters, searching from cluster totalClusters / 100, is where the
    // file must land. With 90000 clusters, for example, that search starts at cluster 900.
    const INT64 expected = FreeRunAt(*machine_, u'F', totalClusters / 100, 24);
    ASSERT_GE(expected, 0);

    UINT32 runs = 0;
    EXPECT_EQ(DefragmentFile(*machine_, u"F:\\diskmap.cib", 1, &runs), ZQPRB_SUCCESS);
    EXPECT_EQ(runs, 1u);
    EXPECT_EQ(DiskRunsOf(*machine_, u"F:\\diskmap.cib"), 1u);
    EXPECT_EQ(ExtentsOf(*machine_, u"F:\\diskmap.cib").front().lcn, expected);
    EXPECT_EQ(ReadVolumeFile(machine_->Volume(u'F'), u"\\diskmap.cib"), bytes);
    EXPECT_EQ(machine_->OpenHandleCount(), 0u);
}

TEST_F(DefragTest, ARunOverEveryDriveSkipsRemovableAndReadOnlyDrives) {
    SetUpMachine(16, false);
    ASSERT_TRUE(MakeNtfsDiskImage(dir_.File("removable.img"), 16, 4096));
    ASSERT_TRUE(MakeNtfsDiskImage(dir_.File("readonly.img"), 16, 4096));
    ASSERT_TRUE(
        machine_->AddVolume(u'R', dir_.File("removable.img"), kPartitionOffset, 16ull << 20, true));
    ASSERT_TRUE(machine_->AddVolume(u'S', dir_.File("readonly.img"), kPartitionOffset, 16ull << 20,
                                    false, true));
    std::vector<unsigned char> bytes =
        MakeTwoRunFile(*machine_, u"C:\\spread.bin", 12, 4096, 40, 9);
    ASSERT_FALSE(bytes.empty());
    // R is added as removable and S as read-only. A null path runs over every drive, here in mode
    // 9 at speed 150. The run returns MSG36, yet the two-run file on C: still ends in one run with
    // its bytes intact.
    EXPECT_EQ(RunDefrag(*machine_, nullptr, 9, 150), ZQPRB_ERR_DEFRAG_MSG36);
    EXPECT_EQ(DiskRunsOf(*machine_, u"C:\\spread.bin"), 1u);
    EXPECT_EQ(ReadVolumeFile(volume(), u"\\spread.bin"), bytes);
    EXPECT_EQ(machine_->OpenHandleCount(), 0u);
}

}  // namespace
}  // namespace kvprobe::test
