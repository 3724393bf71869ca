/*
 * Builds what the settings-dialog login tests run on: a simulated machine whose app-data folder
 * becomes the working directory, TOC structures built from disk specs, a background responder that
 * answers user-event requests by writing a TOC file, and a login testbed in a fresh temporary
 * folder. SettingsMachine edits the agent database's config row and parses kvagent.log from that
 * folder. RequestResponder polls from construction until destruction. StartLoginTestbed sets
 * PUTTYDIR and installation settings before any login, and StopLoginTestbed undoes both.
 */
#include "settings_fixture.h"

#include <gtest/gtest.h>
#include <kvNetLink.h>
#include <kvtest/installation_setting.h>
#include <win32/file.h>
#include <win32/wtext.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include "dialog_test_gui.h"

namespace kvagent::testing {

namespace {

// Copies at most N-1 UTF-16 units so the terminator always fits; a 600-unit text in a 512-element
// array keeps its first 511.
template <size_t N>
void CopyText(WCHAR (&target)[N], const char* text) {
    const std::u16string wide = kv::ToUtf16(text);
    const size_t length = std::min(wide.size(), N - 1);
    wide.copy(reinterpret_cast<char16_t*>(target), length);
    target[length] = 0;
}

}  // namespace

// One 120 GiB disk holding a 512-byte MBR image entry and two partitions, C: of 80 GiB and D: of
// 40 GiB.
DiskSpec SystemDisk() {
    constexpr UINT64 kGiB = 1024ull * 1024 * 1024;
    return {1,
            120 * kGiB,
            {{"d0000-mbr.img", 0, 0, "", 512, 0},
             {"d0000-p0001.bkp", 0x07, u'C', "System", 80 * kGiB, 32 * kGiB},
             {"d0000-p0002.bkp", 0x0C, u'D', "", 40 * kGiB, 30 * kGiB}}};
}

// A failed ASSERT only leaves this helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE to stop
// their SetUp.
void StartGuiAndMachine(std::unique_ptr<SettingsMachine>& machine) {
    std::string error;
    ASSERT_TRUE(StartDialogGui(&error)) << error;
    machine = std::make_unique<SettingsMachine>();
    ASSERT_TRUE(machine->Ready());
}

std::unique_ptr<TocDataStruct> MakeToc(const std::vector<DiskSpec>& disks) {
    auto toc = std::make_unique<TocDataStruct>();
    toc->DiskCount = static_cast<UINT32>(disks.size());
    for (size_t d = 0; d < disks.size() && d < KV_TOC_MAX_DISKS; ++d) {
        TocDisk& disk = toc->Disks[d];
        disk.DiskStatus = disks[d].status;
        disk.Capacity = disks[d].capacity;
        disk.SectorSize = disks[d].sectorSize;
        // The disk number is the spec's index, not a field of the spec.
        disk.WinDiskNo = static_cast<UINT32>(d);
        disk.VolumeCount = static_cast<UINT32>(disks[d].volumes.size());
        for (size_t v = 0; v < disks[d].volumes.size() && v < KV_TOC_MAX_VOLUMES; ++v) {
            const VolumeSpec& spec = disks[d].volumes[v];
            TocVolume& volume = disk.Volumes[v];
            volume.VolNo = static_cast<UINT32>(v);
            CopyText(volume.Name, spec.imageName);
            // Whole sectors only: with 512-byte sectors the 512-byte MBR entry gives 1 and any
            // remainder is dropped.
            volume.NSect = spec.sizeBytes / disks[d].sectorSize;
            volume.SectorSize = disks[d].sectorSize;
            volume.DriveLetter = spec.letter;
            volume.FSID = spec.partitionType;
            CopyText(volume.Label, spec.label);
            volume.FreeSpace = spec.freeBytes;
        }
    }
    return toc;
}

RequestResponder::RequestResponder(ServiceAnswer answer, const TocDataStruct* toc,
                                   std::string tocPath)
    : answer_(answer), toc_(toc), tocPath_(std::move(tocPath)) {
    // Absent creates no events and starts no thread, which is why the destructor skips destroying
    // events in that mode.
    if (answer_ == ServiceAnswer::Absent) {
        ready_ = true;
        return;
    }
    // The polling thread starts only when the events exist; otherwise Ready() reports false.
    ready_ = ZQSDB_CreateEvents(events_) == ZQSDB_SUCCESS;
    if (ready_) {
        thread_ = std::thread([this] { Run(); });
    }
}

RequestResponder::~RequestResponder() {
    // Run checks stop_ on each pass, so the join waits at most one request call and one 20 ms
    // sleep.
    stop_ = true;
    if (thread_.joinable()) {
        thread_.join();
    }
    if (answer_ != ServiceAnswer::Absent) {
        for (HANDLE& event : events_) {
            ZQSDB_DestroyEvent(&event);
        }
    }
}

void RequestResponder::Run() {
    while (!stop_) {
        DWORD request = 0;
        // Only user-event requests are counted; Silent takes them without writing or pinging back.
        if (ZQSDB_GetRQ(&request) == ZQSDB_SUCCESS && request == ZQSDB_EVENT_USR) {
            ++taken_;
            if (answer_ == ServiceAnswer::Silent) {
                continue;
            }
            if (answer_ == ServiceAnswer::WritesShort) {
                // Writes just the struct's first 1024 raw bytes, giving a truncated TOC file.
                std::ofstream out(tocPath_, std::ios::binary | std::ios::trunc);
                out.write(reinterpret_cast<const char*>(toc_), 1024);
            } else {
                const std::u16string path = kv::ToUtf16(tocPath_);
                ZQPRB_WriteTocDataStruct(toc_, reinterpret_cast<const WCHAR*>(path.c_str()));
            }
            // The ping tells the requesting side the TOC file has been written.
            ZQSDB_SendRQ(ZQSDB_EVENT_PING);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

SettingsMachine::SettingsMachine(double clockRate)
    : SettingsMachine(kv::testing::MachineOptions{.clockRate = clockRate}) {}

SettingsMachine::SettingsMachine(const kv::testing::MachineOptions& options) : machine_(options) {
    WCHAR folder[512] = {};
    // Any failure here leaves ready_ false; the working directory matters because the database is
    // opened by the relative name KVAgent.db.
    if (!machine_.HostRunning() || ZQNET_getappdata(u"\\Korvane", folder) != 0 ||
        !SetCurrentDirectoryW(folder)) {
        return;
    }
    dataFolder_ = kv::ToUtf8(reinterpret_cast<const char16_t*>(folder));
    ready_ = true;
}

bool SettingsMachine::StoreConfig(const char* client, const char* server, const char* cid,
                                  const char* disk) {
    ZQSDB_DBHANDLE db = nullptr;
    if (ZQSDB_openDB(u"KVAgent.db", &db) != ZQSDB_SUCCESS) {
        return false;
    }
    auto config = std::make_unique<DbConfigRow>();
    // The row is read first so its other fields survive, and setconfig is skipped when that read
    // failed.
    bool stored = ZQSDB_getconfig(db, config.get()) == ZQSDB_SUCCESS;
    CopyText(config->client, client);
    CopyText(config->server, server);
    CopyText(config->cid, cid);
    CopyText(config->disk, disk);
    stored = stored && ZQSDB_setconfig(db, config.get()) == ZQSDB_SUCCESS;
    ZQSDB_closeDB(&db);
    return stored;
}

std::vector<std::string> SettingsMachine::LogMessages() const {
    std::vector<std::string> messages;
    // A missing log gives an empty list; for each line the text after the first " - " is kept, so
    // "x - AGENT: A" becomes "AGENT: A".
    std::ifstream log(DataFile("kvagent.log"));
    std::string line;
    while (std::getline(log, line)) {
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        const size_t mark = line.find(" - ");
        messages.push_back(mark == std::string::npos ? line : line.substr(mark + 3));
    }
    return messages;
}

// Reads every regular file under the machine root as bytes, e.g. to find a password left as plain
// text.
bool SettingsMachine::AnyFileHolds(const std::string& text) const {
    std::error_code error;
    for (const auto& entry :
         std::filesystem::recursive_directory_iterator(machine_.Root(), error)) {
        if (!entry.is_regular_file(error)) {
            continue;
        }
        std::ifstream in(entry.path(), std::ios::binary);
        const std::string content((std::istreambuf_iterator<char>(in)),
                                  std::istreambuf_iterator<char>());
        if (content.find(text) != std::string::npos) {
            return true;
        }
    }
    return false;
}

void StartLoginTestbed(kv::testing::TestbedInstance& testbed, const std::string& prefix,
                       std::string& folder, std::string& skipReason) {
    std::string pattern = "/tmp/" + prefix + "-XXXXXX";
    // mkdtemp fills in the XXXXXX in place, so pattern becomes the created folder's path.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    folder = pattern;
    // When Start fails the reason it set stays for the caller to skip; on success it is cleared.
    if (!testbed.Start(folder, skipReason)) {
        return;
    }
    skipReason.clear();
    setenv("PUTTYDIR", testbed.puttyDir().c_str(), 1);
    ASSERT_TRUE(kv::testing::SetInstallationSetting(u"SharedText", testbed.sharedText()));
    ASSERT_TRUE(kv::testing::SetInstallationSetting(u"KeyFile", testbed.keyFile()));
}

void StopLoginTestbed(kv::testing::TestbedInstance& testbed, const std::string& folder) {
    testbed.Stop();
    unsetenv("PUTTYDIR");
    std::error_code ignored;
    // The error_code form keeps a missing folder from throwing during teardown.
    std::filesystem::remove_all(folder, ignored);
}

}  // namespace kvagent::testing
