// A process keeps writing while the machine commits a snapshot of the volume
// with kvLower's split armed: every write completed before the commit is in
// the snapshot map the library copies after the split, and every write after
// the snapshot's release is in the live map.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <kv/winsim_snapshot_client.h>
#include <kvtest/test_machine.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <string>

#include "machine_children.h"

namespace kvupper_machine {
namespace {

constexpr uint32_t kRecordBytes = 4096;
constexpr uint32_t kRecords = 2048;  // an 8 MiB file

uint64_t Progress(const std::string& path) {
    uint64_t completed = 0;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        if (pread(fd, &completed, sizeof completed, 0) != sizeof completed) {
            completed = 0;
        }
        close(fd);
    }
    return completed;
}

// Makes C:\records.bin whole, writes its extents to ProgramData/records.extents,
// empties both maps and arms the split.
KV_TEST_CHILD(prepare_records) {
    CHILD_CHECK(WriteAndFlush(u"C:\\records.bin", static_cast<size_t>(kRecords) * kRecordBytes));
    std::vector<Extent> extents = ExtentsOf(u"C:\\records.bin");
    CHILD_CHECK(!extents.empty());
    std::ofstream out(DataPath("records.extents"));
    for (const Extent& extent : extents) {
        out << extent.lcn << " " << extent.clusters << "\n";
    }
    std::vector<uint8_t> ignored;
    CHILD_CHECK(LiveMap(&ignored));
    CHILD_CHECK(ZQFLTR_vsscancel(u'C', INVALID_HANDLE_VALUE) == 0);
    CHILD_CHECK(ZQFLTR_vsswatch(u'C', INVALID_HANDLE_VALUE) == 0);
    return 0;
}

// Overwrites record after record of C:\records.bin, written through, and
// after each the number completed goes to ProgramData/progress; stops when
// ProgramData/stop appears or the file is done.
KV_TEST_CHILD(write_records) {
    HANDLE file = CreateFileW(u"C:\\records.bin", GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                              OPEN_EXISTING, FILE_FLAG_WRITE_THROUGH, nullptr);
    CHILD_CHECK(file != INVALID_HANDLE_VALUE);
    int progress = open(DataPath("progress").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    CHILD_CHECK(progress >= 0);
    std::vector<uint8_t> record(kRecordBytes, 0xA5);
    for (uint64_t i = 0; i < kRecords && access(DataPath("stop").c_str(), F_OK) != 0; ++i) {
        memcpy(record.data(), &i, sizeof i);
        DWORD written = 0;
        CHILD_CHECK(WriteFile(file, record.data(), kRecordBytes, &written, nullptr) &&
                    written == kRecordBytes);
        uint64_t completed = i + 1;
        CHILD_CHECK(pwrite(progress, &completed, sizeof completed, 0) == sizeof completed);
    }
    close(progress);
    CloseHandle(file);
    return 0;
}

// Copies the snapshot map to ProgramData/snapshot.map, then the live map (the
// file system flushed first) to ProgramData/live.map.
KV_TEST_CHILD(copy_maps) {
    std::vector<uint8_t> snapshot, live;
    CHILD_CHECK(SnapshotMap(&snapshot));
    MapQueryInfo info;
    CHILD_CHECK(ZQFLTR_mapquery(u'C', INVALID_HANDLE_VALUE, &info) == 0 && info.Watch == 0);
    HANDLE volume =
        CreateFileW(u"\\\\.\\C:", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    nullptr, OPEN_EXISTING, 0, nullptr);
    CHILD_CHECK(volume != INVALID_HANDLE_VALUE && FlushFileBuffers(volume));
    CloseHandle(volume);
    CHILD_CHECK(LiveMap(&live));
    std::ofstream(DataPath("snapshot.map"), std::ios::binary)
        .write(reinterpret_cast<const char*>(snapshot.data()), snapshot.size());
    std::ofstream(DataPath("live.map"), std::ios::binary)
        .write(reinterpret_cast<const char*>(live.data()), live.size());
    return 0;
}

std::vector<uint8_t> ReadMap(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)),
                                std::istreambuf_iterator<char>());
}

// The volume block of each record, from the file's extents.
std::vector<uint32_t> RecordBlocks(const std::string& extentsPath) {
    std::vector<uint32_t> blocks;
    std::ifstream in(extentsPath);
    for (int64_t lcn, clusters; in >> lcn >> clusters;) {
        for (int64_t c = 0; c < clusters && blocks.size() < kRecords; ++c) {
            blocks.push_back(static_cast<uint32_t>((lcn + c) * kClusterBytes / ZQFLTR_BLOCK_SIZE));
        }
    }
    return blocks;
}

TEST(CommitWriterTest, WritesBeforeTheCommitAreInTheSnapshotMapAndAfterTheReleaseInTheLiveMap) {
    kv::storage::testing::StorageMachine machine;
    ASSERT_TRUE(machine.Start());
    ASSERT_EQ(machine.Run("LocalSystem", "prepare_records"), 0);
    const std::string progress = machine.ProgramData() + "/progress";
    pid_t writer =
        machine.Machine().SpawnAs("LocalSystem", kv::testing::ChildArgv("write_records"));
    ASSERT_GT(writer, 0);
    while (Progress(progress) < 20) {
        usleep(1000);
    }

    kv::wire::SnapshotConnection host;
    ASSERT_TRUE(host.Connect(machine.Root()));
    const uint64_t beforeCommit = Progress(progress);
    uint32_t set = 0;
    std::vector<kv::wire::SnapshotVolume> taken;
    ASSERT_EQ(host.Commit({u"C:"}, &set, &taken), 0u);
    const uint64_t afterCommit = Progress(progress);
    ASSERT_EQ(host.Release(set), 0u);
    const uint64_t afterRelease = Progress(progress);
    ASSERT_LT(afterRelease + 40, kRecords) << "the writer finished before the release";
    while (Progress(progress) < afterRelease + 40) {
        usleep(1000);
    }
    std::ofstream(machine.ProgramData() + "/stop") << "stop";
    ASSERT_EQ(kv::testing::WaitChild(writer), 0);
    const uint64_t written = Progress(progress);
    ASSERT_EQ(machine.Run("LocalSystem", "copy_maps"), 0);

    std::vector<uint8_t> snapshot = ReadMap(machine.ProgramData() + "/snapshot.map");
    std::vector<uint8_t> live = ReadMap(machine.ProgramData() + "/live.map");
    std::vector<uint32_t> blocks = RecordBlocks(machine.ProgramData() + "/records.extents");
    ASSERT_EQ(blocks.size(), kRecords);
    for (uint64_t i = 0; i < beforeCommit; ++i) {
        EXPECT_TRUE(BitSet(snapshot, blocks[i])) << "record " << i << " before the commit";
    }
    // A block holding only records begun after the commit answered (the one
    // in flight then may be in it) is not in the snapshot map.
    std::map<uint32_t, std::pair<uint64_t, uint32_t>> firstAndCount;
    for (uint64_t i = 0; i < kRecords; ++i) {
        auto [entry, added] = firstAndCount.try_emplace(blocks[i], i, 0);
        ++entry->second.second;
    }
    for (const auto& [block, entry] : firstAndCount) {
        const bool onlyRecords = entry.second == ZQFLTR_BLOCK_SIZE / kRecordBytes;
        if (onlyRecords && entry.first > afterCommit + 1 && entry.first < written) {
            EXPECT_FALSE(BitSet(snapshot, block)) << "block " << block << " after the commit";
        }
    }
    for (uint64_t i = afterRelease + 1; i < written; ++i) {
        EXPECT_TRUE(BitSet(live, blocks[i])) << "record " << i << " after the release";
    }
}

}  // namespace
}  // namespace kvupper_machine
