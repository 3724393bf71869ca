// Shadow copies committed while another process keeps writing: the snapshot
// holds every record written before the commit and none begun after it, and
// its device and file-system view read as of that instant until released.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <kv/winsim_snapshot_client.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#include <win32/windows.h>
#include <win32/wtext.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "child_helpers.h"
#include "storage_machine.h"

namespace kv::storage {
namespace {

constexpr uint32_t kRecordBytes = 512;
constexpr uint64_t kMaxRecords = 8000;

std::string DataPath(const char* name) {
    return std::string(getenv("KV_MACHINE_ROOT")) + "/ProgramData/" + name;
}

// Writes numbered records to each file named (C:\records.bin when none is),
// record i to every file before record i + 1; after each round, the number of
// records completed goes to ProgramData/progress. Stops when
// ProgramData/stop appears.
KV_TEST_CHILD(write_records) {
    std::vector<HANDLE> files;
    for (int i = 0; i < argc || (i == 0 && argc == 0); ++i) {
        std::u16string path = argc == 0 ? u"C:\\records.bin" : kv::ToUtf16(argv[i]);
        files.push_back(CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                    CREATE_ALWAYS, FILE_FLAG_WRITE_THROUGH, nullptr));
        CHILD_CHECK(files.back() != INVALID_HANDLE_VALUE);
    }
    int progress = open(DataPath("progress").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    CHILD_CHECK(progress >= 0);
    std::vector<uint8_t> record(kRecordBytes);
    for (uint64_t i = 0; i < kMaxRecords && access(DataPath("stop").c_str(), F_OK) != 0; ++i) {
        memcpy(record.data(), &i, sizeof i);
        memset(record.data() + sizeof i, static_cast<int>(i & 0xFF), kRecordBytes - sizeof i);
        for (HANDLE file : files) {
            DWORD written = 0;
            CHILD_CHECK(WriteFile(file, record.data(), kRecordBytes, &written, nullptr) &&
                        written == kRecordBytes);
        }
        uint64_t completed = i + 1;
        CHILD_CHECK(pwrite(progress, &completed, sizeof completed, 0) == sizeof completed);
    }
    close(progress);
    for (HANDLE file : files) {
        CloseHandle(file);
    }
    return 0;
}

// argv: a snapshot device, an output name. Copies the snapshot's records.bin
// to ProgramData/<output name> and checks the snapshot device itself: NTFS at
// sector 0, read only, with a file-system view of its own.
KV_TEST_CHILD(copy_snapshot) {
    std::u16string device = kv::ToUtf16(argv[0]);
    std::string outName = argc > 1 ? argv[1] : "snapshot.bin";
    HANDLE raw =
        CreateFileW(device.c_str(), GENERIC_READ | GENERIC_WRITE,
                    FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    CHILD_CHECK(raw != INVALID_HANDLE_VALUE);
    std::vector<uint8_t> sector(512);
    DWORD done = 0;
    CHILD_CHECK(ReadFile(raw, sector.data(), 512, &done, nullptr) && done == 512);
    CHILD_CHECK(memcmp(sector.data() + 3, "NTFS    ", 8) == 0);
    CHILD_CHECK(!WriteFile(raw, sector.data(), 512, &done, nullptr) &&
                GetLastError() == ERROR_WRITE_PROTECT);
    // Its file-system view answers the volume's questions as of the commit.
    STARTING_LCN_INPUT_BUFFER start{};
    std::vector<uint8_t> bitmap(16 + 512);
    CHILD_CHECK(DeviceIoControl(raw, FSCTL_GET_VOLUME_BITMAP, &start, sizeof start, bitmap.data(),
                                static_cast<DWORD>(bitmap.size()), &done, nullptr));
    CHILD_CHECK(reinterpret_cast<VOLUME_BITMAP_BUFFER*>(bitmap.data())->BitmapSize.QuadPart >=
                4095);
    GET_LENGTH_INFORMATION length{};
    CHILD_CHECK(DeviceIoControl(raw, IOCTL_DISK_GET_LENGTH_INFO, nullptr, 0, &length, sizeof length,
                                &done, nullptr) &&
                length.Length.QuadPart == static_cast<LONGLONG>(testing::kVolumeBytes));
    CloseHandle(raw);

    std::u16string path = device + u"\\records.bin";
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_EXISTING, 0, nullptr);
    CHILD_CHECK(file != INVALID_HANDLE_VALUE);
    CHILD_CHECK(!testing::FileExtents(file).empty());
    std::ofstream out(DataPath(outName.c_str()), std::ios::binary);
    std::vector<char> buffer(64 * 1024);
    for (;;) {
        DWORD read = 0;
        CHILD_CHECK(
            ReadFile(file, buffer.data(), static_cast<DWORD>(buffer.size()), &read, nullptr));
        if (read == 0) {
            break;
        }
        out.write(buffer.data(), read);
    }
    CloseHandle(file);
    return 0;
}

KV_TEST_CHILD(snapshot_is_gone) {
    std::u16string device = kv::ToUtf16(argv[0]);
    CHILD_CHECK(CreateFileW(device.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            0, nullptr) == INVALID_HANDLE_VALUE &&
                GetLastError() == ERROR_FILE_NOT_FOUND);
    return 0;
}

uint64_t Progress(const std::string& programData) {
    uint64_t completed = 0;
    int fd = open((programData + "/progress").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        if (pread(fd, &completed, sizeof completed, 0) != sizeof completed) {
            completed = 0;
        }
        close(fd);
    }
    return completed;
}

// The records of a copied snapshot file, each checked for its number and fill.
uint64_t CheckedRecords(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(bytes.size() % kRecordBytes, 0u);
    uint64_t records = bytes.size() / kRecordBytes;
    for (uint64_t i = 0; i < records; ++i) {
        uint64_t number = 0;
        memcpy(&number, bytes.data() + i * kRecordBytes, sizeof number);
        EXPECT_EQ(number, i);
        EXPECT_EQ(static_cast<uint8_t>(bytes[i * kRecordBytes + kRecordBytes - 1]), i & 0xFF);
        if (number != i) {
            break;
        }
    }
    return records;
}

void WaitForRecords(const std::string& programData, uint64_t count) {
    while (Progress(programData) < count) {
        timespec pause{0, 1000000};
        nanosleep(&pause, nullptr);
    }
}

TEST(SnapshotTest, ACommitWhileAnotherProcessWritesHoldsExactlyTheRecordsBeforeIt) {
    testing::StorageMachine machine;
    ASSERT_TRUE(machine.Start());
    pid_t writer =
        machine.Machine().SpawnAs("LocalSystem", kv::testing::ChildArgv("write_records"));
    ASSERT_GT(writer, 0);
    WaitForRecords(machine.ProgramData(), 50);

    kv::wire::SnapshotConnection host;
    ASSERT_TRUE(host.Connect(machine.Root()));
    uint64_t before = Progress(machine.ProgramData());
    uint32_t set = 0;
    std::vector<kv::wire::SnapshotVolume> taken;
    ASSERT_EQ(host.Commit({u"C:"}, &set, &taken), 0u);
    uint64_t after = Progress(machine.ProgramData());
    ASSERT_EQ(taken.size(), 1u);
    EXPECT_EQ(taken[0].volumeName, u"C:\\");
    std::string device = kv::ToUtf8(taken[0].devicePath);
    EXPECT_EQ(device.rfind("\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy", 0), 0u);

    ASSERT_EQ(machine.Run("LocalSystem", "copy_snapshot", {device}), 0);
    ASSERT_EQ(host.Release(set), 0u);
    EXPECT_EQ(machine.Run("LocalSystem", "snapshot_is_gone", {device}), 0);
    std::ofstream(machine.ProgramData() + "/stop") << "stop";
    EXPECT_EQ(kv::testing::WaitChild(writer), 0);

    uint64_t records = CheckedRecords(machine.ProgramData() + "/snapshot.bin");
    // Every record completed before the commit is there; a record can only
    // be there if it was written before the commit answered (the one in
    // flight then at most).
    EXPECT_GE(records, before);
    EXPECT_LE(records, after + 1);
    // The volume itself went on: the writer's later records are not in the snapshot.
    EXPECT_GT(Progress(machine.ProgramData()), records);
}

TEST(SnapshotTest, TwoVolumesAreCommittedAtOneInstant) {
    testing::StorageMachine machine(2);
    ASSERT_TRUE(machine.Start());
    pid_t writer = machine.Machine().SpawnAs(
        "LocalSystem",
        kv::testing::ChildArgv("write_records", {"C:\\records.bin", "D:\\records.bin"}));
    ASSERT_GT(writer, 0);
    WaitForRecords(machine.ProgramData(), 50);

    kv::wire::SnapshotConnection host;
    ASSERT_TRUE(host.Connect(machine.Root()));
    uint64_t before = Progress(machine.ProgramData());
    uint32_t set = 0;
    std::vector<kv::wire::SnapshotVolume> taken;
    ASSERT_EQ(host.Commit({u"C:", u"D:"}, &set, &taken), 0u);
    uint64_t after = Progress(machine.ProgramData());
    ASSERT_EQ(taken.size(), 2u);
    EXPECT_EQ(taken[0].volumeName, u"C:\\");
    EXPECT_EQ(taken[1].volumeName, u"D:\\");
    EXPECT_NE(taken[0].devicePath, taken[1].devicePath);
    ASSERT_EQ(
        machine.Run("LocalSystem", "copy_snapshot", {kv::ToUtf8(taken[0].devicePath), "c.bin"}), 0);
    ASSERT_EQ(
        machine.Run("LocalSystem", "copy_snapshot", {kv::ToUtf8(taken[1].devicePath), "d.bin"}), 0);
    ASSERT_EQ(host.Release(set), 0u);
    std::ofstream(machine.ProgramData() + "/stop") << "stop";
    EXPECT_EQ(kv::testing::WaitChild(writer), 0);

    // Record i goes to C: before D:; at one instant D: has as many records as
    // C: or one fewer.
    uint64_t c = CheckedRecords(machine.ProgramData() + "/c.bin");
    uint64_t d = CheckedRecords(machine.ProgramData() + "/d.bin");
    EXPECT_GE(d, before);
    EXPECT_LE(c, after + 1);
    EXPECT_TRUE(c == d || c == d + 1) << c << " records on C:, " << d << " on D:";
}

TEST(SnapshotTest, TheSetOfAProcessThatEndsIsReleasedWithIt) {
    testing::StorageMachine machine;
    ASSERT_TRUE(machine.Start());
    std::string device;
    {
        kv::wire::SnapshotConnection host;
        ASSERT_TRUE(host.Connect(machine.Root()));
        uint32_t set = 0;
        std::vector<kv::wire::SnapshotVolume> taken;
        EXPECT_EQ(host.Commit({u"Q:"}, &set, &taken), ERROR_FILE_NOT_FOUND);
        EXPECT_EQ(host.Commit({u"C:", u"c:\\"}, &set, &taken), ERROR_INVALID_PARAMETER);
        ASSERT_EQ(host.Commit({u"C:\\"}, &set, &taken), 0u);
        device = kv::ToUtf8(taken.at(0).devicePath);
    }
    // The connection closed without a release: the host released the set.
    kv::wire::SnapshotConnection probe;
    ASSERT_TRUE(probe.Connect(machine.Root()));
    EXPECT_EQ(probe.FlushAndHold(u"C:"), 0u);  // answered after the close was handled
    EXPECT_EQ(machine.Run("LocalSystem", "snapshot_is_gone", {device}), 0);
}

}  // namespace
}  // namespace kv::storage
