// The machine of the end-to-end tests: a machine with one NTFS disk (C:), or
// the disk a derived fixture makes, whose volume stacks hold the change filter
// and the file-system filter, the shadow-copy helper and the command
// interpreter in its System32, the backup-server stand-in with the client's
// account, and the service's settings and configuration (identity mode or raw
// mode, the test's parameter).
#pragma once

#include "database_change_mark.h"

#include <gtest/gtest.h>
#include <kv/service_codes.h>
#include <kvStateDb.h>
#include <kvtest/installation_setting.h>
#include <kvtest/shell_command.h>
#include <kvtest/test_machine.h>
#include <kvtest/testbed_instance.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>
#include <win32/registry.h>
#include <win32/windows.h>
#include <win32/wtext.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace kvws {

using kv::testing::JsonText;
using kv::testing::RunShell;
using kv::testing::SetInstallationSetting;
using kv::testing::ShellQuoted;
using kv::testing::TestbedInstance;

// The service's state, backup and protection rows, read together.
struct StateRows {
    DbStateRow state{};
    DbBsiRow bsi{};
    DbCibRow cib{};
};

// Paces (ms between two blocks) that hold a backup or a sync in progress with
// its thread between two blocks, where it sees a stop, a cancel or an exit.
// At kHeldSyncPace a sync sends a block every ten minutes of machine time
// (five of the test's), so that nothing a test does before its stop outlasts
// it. At kStreamingPace a stream opens after the first pause (ten seconds of
// the test's time) and the road volume's blocks take twenty machine minutes.
constexpr UINT32 kHeldSyncPaceMs = 600000;
constexpr UINT32 kStreamingPaceMs = 20000;

constexpr const char* kClient = "pc01";
constexpr const char* kClientId = "5550001234";

inline std::string ReadWhole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// `size` bytes drawn from a generator seeded with `seed`: the same for the same seed.
inline std::string RandomBytes(size_t size, unsigned seed) {
    std::mt19937 random(seed);
    std::string content(size, '\0');
    for (char& c : content) {
        c = static_cast<char>(random());
    }
    return content;
}

// How many times `word` occurs in `text` (overlapping occurrences counted).
inline size_t CountOf(const std::string& text, const std::string& word) {
    size_t count = 0;
    for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) {
        ++count;
    }
    return count;
}

// Set by the cases that run the service in the test process: stops the
// service when a case left it running (a failed assertion returns early), while
// the machine and the server it works with still exist.
inline void (*g_stopServiceLeftRunning)() = nullptr;

// The machine.ini lines of the road's one disk: one partition, C:.
constexpr const char* kOneNtfsDisk = "[disk0]\nimage=disks/c.img\npartition1=C\n";

class RoadMachine : public ::testing::TestWithParam<int> {
protected:
    RoadMachine() : RoadMachine(kOneNtfsDisk) {}
    // A road whose disks `disks` names (machine.ini lines), made by MakeDisk,
    // on a machine clock `clockRate` times as fast as real time.
    explicit RoadMachine(const char* disks, double clockRate = 2)
        : machine_(Options(disks, clockRate)) {}

    static kv::testing::MachineOptions Options(const char* disks, double clockRate) {
        kv::testing::MachineOptions options;
        // Sessions keep time enough to end on a busy machine: a session's end is
        // waited for 15 s of machine time, 7.5 s at the rate of 2, where an SSH
        // session starts the server's stand-in anew for each command.
        options.clockRate = clockRate;
        options.startHost = false;  // the host reads its disks when it starts: after MakeDisk
        // The change filter below the volume and the file-system filter above it.
        options.extraIni = std::string(disks) + "[Drivers]\nLowerFilters=" + KV_LOWER_MODULE +
                           "\nMinifilters=" + KV_FSFILTER_MODULE + "\n";
        return options;
    }

    void SetUp() override {
        // The machine's System32 holds the shadow-copy helper and the interpreter.
        const std::string system32 = machine_.Root() + "/Windows/System32";
        std::filesystem::create_directories(system32);
        std::filesystem::create_symlink(KV_GLIMR_PROGRAM, system32 + "/Glimr64.exe");
        std::filesystem::create_symlink(KV_CMD_PROGRAM, system32 + "/cmd.exe");
        MakeDisk();
        ASSERT_TRUE(machine_.StartHost());
        std::string reason;
        if (!testbed_.Start(machine_.Root(), reason)) {
            GTEST_SKIP() << reason;
        }
        setenv("PUTTYDIR", testbed_.puttyDir().c_str(), 1);
        ASSERT_TRUE(testbed_.AddClient(kClient, "agent-password", kClientId));
        ASSERT_TRUE(SetInstallationSetting(u"SharedText", testbed_.sharedText()));
        ASSERT_TRUE(SetInstallationSetting(u"KeyFile", testbed_.keyFile()));
        ASSERT_EQ(RunService({"-c"}), 0);
        Configure(GetParam());
    }

    // A failed road test shows what the server side saw: the commands it handled
    // (with their answers) and the SSH server's record of the sessions.
    void TearDown() override {
        if (g_stopServiceLeftRunning != nullptr) {
            g_stopServiceLeftRunning();
        }
        if (HasFailure()) {
            std::fprintf(stderr, "--- testbed commands\n%s--- sshd and raw server logs\n%s",
                         testbed_.CommandLog().c_str(), testbed_.ServerLogs().c_str());
        }
    }

    // The size of MakeDisk's NTFS partition in MiB; the disk is 2 MiB larger
    // (its partition table and the gap before the partition). Sparse: only
    // the volume's used clusters take room.
    virtual int VolumeMiB() const { return 48; }

    // An MBR disk of one NTFS partition (type 7) holding files written whole.
    // The disk is the same for every case of a size: it is made once per
    // build folder (beside the test program) and each machine gets a copy of
    // it, its holes kept.
    virtual void MakeDisk() {
        const std::string disks = machine_.Root() + "/disks";
        std::filesystem::create_directories(disks + "/files");
        std::mt19937 random(15);
        std::string contents;
        for (int i = 0; i < 12; ++i) {
            std::string name = "file" + std::to_string(i) + ".bin";
            std::string content(4096 * (1 + random() % 40), '\0');
            for (char& c : content) {
                c = static_cast<char>(random());
            }
            std::ofstream(disks + "/files/" + name, std::ios::binary) << content;
            contents += name + content;
            files_[name] = content;
        }
        const std::string recipe =
            "truncate -s " + std::to_string(VolumeMiB()) +
            "M part.img; mkntfs -F -Q -q -s 512 -c 4096 -p 2048 -H 64 -S 32 "
            "-L KVROAD part.img 2>/dev/null; for f in files/*; do ntfscp -f part.img \"$f\" "
            "\"/$(basename $f)\" >/dev/null; done; truncate -s " +
            std::to_string(VolumeMiB() + 2) +
            "M c.img; echo '2048,,7' | "
            "sfdisk -q c.img >/dev/null; dd if=part.img of=c.img bs=512 seek=2048 "
            "conv=notrunc,sparse status=none; rm part.img";
        const std::string made = MadeDisksFolder() + "/c-" +
                                 std::to_string(std::hash<std::string>{}(recipe + contents)) +
                                 ".img";
        int status = 0;
        if (std::filesystem::exists(made)) {
            std::string output = RunShell("cp --sparse=always " + ShellQuoted(made) + " " +
                                              ShellQuoted(disks + "/c.img") + " 2>&1",
                                          &status);
            ASSERT_EQ(status, 0) << output;
            return;
        }
        std::string script = "set -e; cd " + ShellQuoted(disks) + "; " + recipe + " 2>&1";
        std::string output = RunShell("sh -c " + ShellQuoted(script), &status);
        ASSERT_EQ(status, 0) << output;
        // Kept for the cases that follow; cases made together each write a
        // whole copy of their own and move it into place.
        const std::string part = made + "." + std::to_string(getpid());
        RunShell("mkdir -p " + ShellQuoted(MadeDisksFolder()) + " && cp --sparse=always " +
                 ShellQuoted(disks + "/c.img") + " " + ShellQuoted(part) + " && mv -f " +
                 ShellQuoted(part) + " " + ShellQuoted(made) + " || rm -f " + ShellQuoted(part));
    }

    static std::string MadeDisksFolder() {
        return std::filesystem::read_symlink("/proc/self/exe").parent_path().string() +
               "/road_disks";
    }

    int RunService(const std::vector<std::string>& arguments) const {
        std::vector<std::string> argv = {KV_WINSERV_PATH};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        return machine_.RunAs("LocalSystem", argv);
    }

    std::string DatabaseFile() const { return machine_.ProgramData() + "/Korvane/KVAgent.db"; }
    std::u16string DatabasePath() const {
        std::string path = DatabaseFile();
        return std::u16string(path.begin(), path.end());
    }

    void Configure(int crypt) {
        ZQSDB_DBHANDLE db = nullptr;
        ASSERT_EQ(ZQSDB_openDB(DatabasePath().c_str(), &db), 0u);
        DbConfigRow config{};
        ASSERT_EQ(ZQSDB_getconfig(db, &config), 0u);
        auto put = [](WCHAR* field, const std::string& text) {
            std::u16string wide(text.begin(), text.end());
            KvWcsCopy(field, ZQSDB_TEXT_CHARS, wide.c_str());
        };
        put(config.server, testbed_.address());
        put(config.client, kClient);
        put(config.cid, kClientId);
        put(config.disk, "1");
        config.compress = 6;
        config.crypt = crypt;
        config.syncdelay = 0;
        config.syncint = 1;
        config.mapsaveint = 5;
        ASSERT_EQ(ZQSDB_setconfig(db, &config), 0u);
        // The numbers (mode, level, intervals) live in the option row.
        ASSERT_EQ(ZQSDB_setoption(db, &config), 0u);
        ZQSDB_closeDB(&db);
    }

    // Changes the throttle between blocks (ms) and the sync interval (minutes;
    // 0 starts a sync at every wake of the protection thread, that is every
    // map-save interval, so that a test needs no minutes of machine time).
    void SetPace(UINT32 syncdelay, UINT32 syncint) {
        ZQSDB_DBHANDLE db = nullptr;
        ASSERT_EQ(ZQSDB_openDB(DatabasePath().c_str(), &db), 0u);
        DbConfigRow config{};
        ASSERT_EQ(ZQSDB_getconfig(db, &config), 0u);
        config.syncdelay = syncdelay;
        config.syncint = syncint;
        EXPECT_EQ(ZQSDB_setconfig(db, &config), 0u);
        EXPECT_EQ(ZQSDB_setoption(db, &config), 0u);
        ZQSDB_closeDB(&db);
    }

    // The end of a backup held at the server: the answer to "live bsien" waits
    // until ReleaseBackupEnd, so the backup stays in progress, with its blocks
    // sent, for as long as the test needs.
    void HoldBackupEnd() { testbed_.Hold("live bsien"); }
    // Until the server holds the backup's end (false when the backup ended
    // without it, or after 5 minutes of real time).
    bool WaitForBackupEndHeld() const {
        return testbed_.WaitForHold([&] {
            const UINT32 state = ReadStateRows().bsi.state;
            return state == ZQSDB_STATEBSI_COMPLETED || state == ZQSDB_STATEBSI_ERROR;
        });
    }
    void ReleaseBackupEnd() { testbed_.ReleaseHolds(); }

    // The next image stream of `word` ("qmeupd", "qmeupdc") is held at the
    // server once its first block arrived, until WaitForStreamUnderWay: the
    // test knows then that the stream is under way at the server.
    void MarkStreamUnderWay(const std::string& word) {
        testbed_.Hold(word, R"({"after_blocks": 1})");
    }
    // Until the stream's first block arrived (at most 5 minutes of real time);
    // the server reads on from then.
    bool WaitForStreamUnderWay() const {
        const bool held = testbed_.WaitForHold();
        testbed_.ReleaseHolds();
        return held;
    }

    // Protection that, from the hand-over on, sends a sync's blocks at
    // `syncdelay` ms apart, while the protection backup, started by the caller
    // after HoldBackupEnd, ran at the configured pace: the pace is changed
    // while the server holds the backup's end, and protection reads it at the
    // hand-over that follows.
    void PaceProtectionFromTheHandOver(UINT32 syncdelay, UINT32 syncint) {
        const bool held = WaitForBackupEndHeld();
        if (held) {
            SetPace(syncdelay, syncint);
        }
        ReleaseBackupEnd();
        ASSERT_TRUE(held) << "the backup's end never reached the server\n" << testbed_.CommandLog();
    }

    // The state rows as the service wrote them last (zeros when the database
    // cannot be read).
    StateRows ReadStateRows() const {
        StateRows rows;
        TryReadStateRows(rows);
        return rows;
    }
    // Reads the state rows; false when the database could not be read whole.
    // The rows last read come back as long as the database file holds no
    // commit since: the waits poll ten times a second.
    bool TryReadStateRows(StateRows& rows) const {
        const std::optional<DatabaseChangeMark> mark = ReadDatabaseChangeMark(DatabaseFile());
        if (mark && rowsMark_ == mark) {
            rows = rowsRead_;
            return true;
        }
        rows = StateRows{};
        ZQSDB_DBHANDLE db = nullptr;
        if (ZQSDB_openDB(DatabasePath().c_str(), &db) != 0) {
            return false;
        }
        const bool read = ZQSDB_getstate(db, &rows.state, &rows.bsi, &rows.cib) == 0;
        ZQSDB_closeDB(&db);
        // The mark was taken before the rows were read: a commit in between
        // only makes the next call read them again.
        rowsMark_ = read ? mark : std::nullopt;
        rowsRead_ = rows;
        return read;
    }
    DbCibRow ReadCib() const { return ReadStateRows().cib; }

    DbBsiRow WaitForBackupEnd() const {
        DbBsiRow bsi{};
        for (int i = 0; i < 1200; ++i) {
            bsi = ReadStateRows().bsi;
            if (bsi.state == ZQSDB_STATEBSI_COMPLETED || bsi.state == ZQSDB_STATEBSI_ERROR) {
                break;
            }
            usleep(100000);
        }
        return bsi;
    }

    // The one volume image the server keeps for the client.
    std::string ServerImage() const {
        std::string folder = testbed_.ImagePath(kClient, "");
        if (folder.empty()) {
            return {};
        }
        for (const auto& entry : std::filesystem::directory_iterator(folder)) {
            if (entry.path().extension() != ".part") {
                return entry.path().string();
            }
        }
        return {};
    }

    void ExpectImageHoldsTheFiles() const {
        std::string image = ServerImage();
        ASSERT_FALSE(image.empty()) << testbed_.CommandLog();
        if (getenv("KVWS_ROAD_SHOW") != nullptr) {
            // ntfsls gives a large folder in the order of its index's blocks:
            // sorted by name (the sixth field on), as the volume's files are.
            const std::string listing =
                RunShell("ntfsls -l " + ShellQuoted(image) + " | LC_ALL=C sort -b -k6");
            printf("--- the server's image %s:\n%s", image.c_str(), listing.c_str());
            if (listing.find(" diskmap.cib\n") != std::string::npos) {
                printf(
                    "    (diskmap.cib: the change map the lower filter driver keeps on the "
                    "volume, none of the user's files)\n");
            }
            printf("--- the volume's files:\n");
            for (const auto& [name, content] : files_) {
                printf("%10zu %s\n", content.size(), name.c_str());
            }
        }
        for (const auto& [name, content] : files_) {
            int status = 0;
            std::string read =
                RunShell("ntfscat " + ShellQuoted(image) + " " + ShellQuoted("/" + name), &status);
            EXPECT_EQ(status, 0) << name;
            EXPECT_TRUE(read == content) << name << ": " << read.size() << " bytes read";
        }
    }

    // Now on the machine clock, in the cib row's unit (whole seconds since 1601).
    static UINT64 MachineNowSec() {
        FILETIME now{};
        GetSystemTimeAsFileTime(&now);
        return ((static_cast<UINT64>(now.dwHighDateTime) << 32) | now.dwLowDateTime) / 10000000;
    }

    // Waits until a sync that started after `since` has ended (cib state back
    // to active with a newer lastsyncsec); false after 5 minutes of real time.
    bool WaitForSyncAfter(UINT64 since, DbCibRow* cib) const {
        for (int i = 0; i < 3000; ++i) {
            *cib = ReadCib();
            if (cib->lastsyncsec > since && cib->state == ZQSDB_STATECIB_ACT) {
                return true;
            }
            usleep(100000);
        }
        return false;
    }

    // Writes a file of the machine's C: whole, through the machine.
    static bool WriteMachineFile(const std::u16string& path, const std::string& content) {
        HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file == INVALID_HANDLE_VALUE) {
            return false;
        }
        DWORD written = 0;
        bool ok = WriteFile(file, content.data(), static_cast<DWORD>(content.size()), &written,
                            nullptr) &&
                  written == content.size();
        CloseHandle(file);
        return ok;
    }

    // A file of the machine's C: whole, read through the machine; "(absent)"
    // when it cannot be opened.
    static std::string ReadMachineFile(const std::u16string& path) {
        HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file == INVALID_HANDLE_VALUE) {
            return "(absent)";
        }
        std::string content;
        std::vector<char> buffer(65536);
        DWORD read = 0;
        while (ReadFile(file, buffer.data(), static_cast<DWORD>(buffer.size()), &read, nullptr) &&
               read > 0) {
            content.append(buffer.data(), read);
        }
        CloseHandle(file);
        return content;
    }

    // Sets (value) or removes (null) a private value of the service's table.
    void SetPrivate(const WCHAR* name, const WCHAR* value) {
        ZQSDB_DBHANDLE db = nullptr;
        ASSERT_EQ(ZQSDB_openDB(DatabasePath().c_str(), &db), 0u);
        EXPECT_EQ(ZQSDB_setprivate(db, ZQSDB_TABLE_WINSERV, name, value), 0u);
        ZQSDB_closeDB(&db);
    }

    std::string Log() const { return ReadWhole(machine_.ProgramData() + "/Korvane/kvWinServ.log"); }

    kv::testing::TestMachine machine_;
    TestbedInstance testbed_;
    std::map<std::string, std::string> files_;
    // The rows ReadStateRows read last, and the database file's mark then.
    mutable std::optional<DatabaseChangeMark> rowsMark_;
    mutable StateRows rowsRead_;
};

}  // namespace kvws
