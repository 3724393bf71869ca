// The volumes' map files on a machine whose volumes carry the change filter:
// the administration tool's removal ("-y"), which leaves a map file the filter
// still writes to, and the reset of a map file a restore left marked.
#include "recovered_disk.h"

#include <gtest/gtest.h>
#include <kv/service_codes.h>
#include <kvDiskProbe.h>
#include <kvUpper.h>
#include <kvtest/test_machine.h>
#include <storage_machine.h>
#include <win32/windows.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace kvws {
namespace {

using kv::storage::testing::StorageMachine;

constexpr DWORD kMapFileAttributes = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN |
                                     FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
constexpr char kMarker[] = "KvChgMapTrailerrEcOvErEd";  // with its zero byte: 25 bytes

std::u16string MapFileOf(char16_t letter) {
    return std::u16string(1, letter) + u":\\diskmap.cib";
}

bool Exists(const std::u16string& path) {
    return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

bool WriteMachineFile(const std::u16string& path, const std::vector<BYTE>& bytes) {
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return false;
    }
    DWORD written = 0;
    const bool ok =
        WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
        written == bytes.size();
    CloseHandle(file);
    return ok;
}

std::vector<BYTE> ReadMachineFile(const std::u16string& path) {
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return {};
    }
    std::vector<BYTE> bytes;
    BYTE buffer[65536];
    DWORD read = 0;
    while (ReadFile(file, buffer, sizeof buffer, &read, nullptr) && read > 0) {
        bytes.insert(bytes.end(), buffer, buffer + read);
    }
    CloseHandle(file);
    return bytes;
}

// Two NTFS volumes, C: and D:, with the change filter and the file-system filter.
class DiskMapFiles : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(machine_.Start()); }

    std::string Log() const {
        std::ifstream in(machine_.ProgramData() + "/Korvane/kvWinServ.log", std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }

    StorageMachine machine_{2};
};

// The filter writes its map into C:'s file (it was told where the file lies);
// D:'s file is one the filter was never told of. The tool removes only D:'s.
TEST_F(DiskMapFiles, RemovalLeavesTheMapFileTheFilterWritesTo) {
    for (char16_t letter : {u'C', u'D'}) {
        ASSERT_EQ(ZQFLTR_createmapfile(letter, INVALID_HANDLE_VALUE), 0u) << char(letter);
        ASSERT_TRUE(Exists(MapFileOf(letter)));
    }
    UINT64 runStart = 0;
    UINT64 runEnd = 0;
    UINT32 clusters = 0;
    UINT32 runs = 0;
    ASSERT_EQ(ZQPRB_getlcnfile_dep(MapFileOf(u'C').c_str(), nullptr, nullptr, 1, &runStart, &runEnd,
                                   &clusters, &runs),
              0u);
    ASSERT_NE(runStart, 0u);
    ASSERT_EQ(ZQFLTR_mapset(u'C', INVALID_HANDLE_VALUE, 2, runStart), 0u);

    EXPECT_EQ(machine_.Machine().RunAs("LocalSystem", {KV_WINSERV_PATH, "-y"}), 0);
    EXPECT_TRUE(Exists(MapFileOf(u'C')));
    EXPECT_FALSE(Exists(MapFileOf(u'D')));
    const std::string log = Log();
    EXPECT_NE(log.find("RemoveDiskMapFiles: MapInUse - C:"), std::string::npos) << log;
    EXPECT_EQ(log.find("MapInUse - D:"), std::string::npos) << log;
    // The filter still holds its file where it was.
    MapQueryInfo info{};
    ASSERT_EQ(ZQFLTR_mapquery(u'C', INVALID_HANDLE_VALUE, &info), 0u);
    EXPECT_EQ(info.MapFileOffset, runStart);
}

// A restore leaves the marker at the start of a map file; the reset clears the
// file's first 512 bytes only where the marker is, whatever attributes the file
// had, and leaves every map file with the map file's attributes. The next
// start-up finds no recovered disk.
TEST_F(DiskMapFiles, RecoveredDiskResetClearsOnlyAMarkedStart) {
    std::vector<BYTE> marked(3 * 4096);
    for (size_t i = 0; i < marked.size(); ++i) {
        marked[i] = static_cast<BYTE>(i * 7 + 1);
    }
    std::memcpy(marked.data(), kMarker, sizeof kMarker);
    std::vector<BYTE> cleared = marked;
    std::fill(cleared.begin(), cleared.begin() + 512, BYTE{0});
    std::vector<BYTE> live = marked;
    live[0] = 0xFF;  // a live map starts with its bits

    struct Case {
        const char* name;
        std::vector<BYTE> content;  // empty: no map file
        DWORD attributes;
        DWORD stateBefore;
        std::vector<BYTE> after;
    };
    const Case cases[] = {
        {"marked, as the filter leaves it", marked, kMapFileAttributes, KVWERR_INIT_CIB_RECDISK,
         cleared},
        {"marked, normal", marked, FILE_ATTRIBUTE_NORMAL, KVWERR_INIT_CIB_RECDISK, cleared},
        {"live map", live, kMapFileAttributes, 0, live},
        {"no map file", {}, 0, 0, {}},
    };
    const std::u16string path = MapFileOf(u'C');
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (Exists(path)) {
            ASSERT_TRUE(SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL));
            ASSERT_TRUE(DeleteFileW(path.c_str()));
        }
        if (!c.content.empty()) {
            ASSERT_TRUE(WriteMachineFile(path, c.content));
            ASSERT_TRUE(SetFileAttributesW(path.c_str(), c.attributes));
        }
        EXPECT_EQ(GetRecoveredDiskState(), c.stateBefore);
        ResetRecoveredDisk();
        EXPECT_EQ(GetRecoveredDiskState(), 0u);
        if (c.content.empty()) {
            EXPECT_FALSE(Exists(path));
            continue;
        }
        EXPECT_EQ(GetFileAttributesW(path.c_str()), kMapFileAttributes);
        EXPECT_TRUE(ReadMachineFile(path) == c.after);
    }
}

}  // namespace
}  // namespace kvws
