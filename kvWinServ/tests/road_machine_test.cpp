// The main road end to end: the service on a machine with an NTFS disk backs
// its volume up to the backup-server stand-in over the real SSH client and
// server, and the image the server keeps holds the volume's files.
#include "road_testbed.h"
#include "service_globals.h"
#include "service_startup.h"
#include "worker_threads.h"

#include <gtest/gtest.h>
#include <kv/service_codes.h>
#include <kvStateDb.h>
#include <kvtest/test_machine.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>
#include <win32/registry.h>
#include <win32/windows.h>
#include <win32/wtext.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>

namespace kvws {
namespace {

using testing::RoadTestbed;
using testing::RunShell;
using testing::ShellQuoted;

constexpr const char* kClient = "pc01";
constexpr const char* kClientId = "5550001234";

std::string ReadWhole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

class RoadMachine : public ::testing::TestWithParam<int> {
protected:
    static kv::testing::MachineOptions Options() {
        kv::testing::MachineOptions options;
        options.clockRate = 3;      // sessions keep time enough to end on a busy machine
        options.startHost = false;  // the host reads its disks when it starts: after MakeDisk
        // The change filter below the volume and the file-system filter above it.
        options.extraIni = std::string("[disk0]\nimage=disks/c.img\npartition1=C\n") +
                           "[Drivers]\nLowerFilters=" + KV_LOWER_MODULE +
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
        ASSERT_TRUE(SetSetting(u"SharedText", testbed_.sharedText()));
        ASSERT_TRUE(SetSetting(u"KeyFile", testbed_.keyFile()));
        ASSERT_EQ(RunService({"-c"}), 0);
        Configure(GetParam());
    }

    // An MBR disk of one NTFS partition (type 7) holding files written whole.
    void MakeDisk() {
        const std::string disks = machine_.Root() + "/disks";
        std::filesystem::create_directories(disks + "/files");
        std::mt19937 random(15);
        for (int i = 0; i < 12; ++i) {
            std::string name = "file" + std::to_string(i) + ".bin";
            std::string content(4096 * (1 + random() % 40), '\0');
            for (char& c : content) {
                c = static_cast<char>(random());
            }
            std::ofstream(disks + "/files/" + name, std::ios::binary) << content;
            files_[name] = content;
        }
        int status = 0;
        std::string script =
            "set -e; cd " + ShellQuoted(disks) +
            "; truncate -s 48M part.img; mkntfs -F -Q -q -s 512 -c 4096 -p 2048 -H 64 -S 32 "
            "-L KVROAD part.img 2>/dev/null; for f in files/*; do ntfscp -f part.img \"$f\" "
            "\"/$(basename "
            "$f)\" >/dev/null; done; truncate -s 50M c.img; echo '2048,,7' | sfdisk -q c.img "
            ">/dev/null; dd if=part.img of=c.img bs=512 seek=2048 conv=notrunc,sparse status=none; "
            "rm "
            "part.img 2>&1";
        std::string output = RunShell("sh -c " + ShellQuoted(script), &status);
        ASSERT_EQ(status, 0) << output;
    }

    bool SetSetting(const WCHAR* name, const std::string& value) {
        HKEY key = nullptr;
        if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Pellark\\Korvane", 0, nullptr, 0,
                            KEY_ALL_ACCESS, nullptr, &key, nullptr) != ERROR_SUCCESS) {
            return false;
        }
        std::u16string wide(value.begin(), value.end());
        LSTATUS set =
            RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(wide.c_str()),
                           static_cast<DWORD>((wide.size() + 1) * sizeof(WCHAR)));
        RegCloseKey(key);
        return set == ERROR_SUCCESS;
    }

    int RunService(const std::vector<std::string>& arguments) const {
        std::vector<std::string> argv = {KV_WINSERV_PATH};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        return machine_.RunAs("LocalSystem", argv);
    }

    std::u16string DatabasePath() const {
        std::string path = machine_.ProgramData() + "/Korvane/KVAgent.db";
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

    DbBsiRow WaitForBackupEnd() const {
        DbBsiRow bsi{};
        for (int i = 0; i < 1200; ++i) {
            ZQSDB_DBHANDLE db = nullptr;
            DbStateRow state{};
            DbCibRow cib{};
            if (ZQSDB_openDB(DatabasePath().c_str(), &db) == 0) {
                ZQSDB_getstate(db, &state, &bsi, &cib);
                ZQSDB_closeDB(&db);
            }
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
            printf("--- the server's image %s:\n%s", image.c_str(),
                   RunShell("ntfsls -l " + ShellQuoted(image)).c_str());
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

    DbCibRow ReadCib() const {
        DbStateRow state{};
        DbBsiRow bsi{};
        DbCibRow cib{};
        ZQSDB_DBHANDLE db = nullptr;
        if (ZQSDB_openDB(DatabasePath().c_str(), &db) == 0) {
            ZQSDB_getstate(db, &state, &bsi, &cib);
            ZQSDB_closeDB(&db);
        }
        return cib;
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

    std::string Log() const { return ReadWhole(machine_.ProgramData() + "/Korvane/kvWinServ.log"); }

    kv::testing::TestMachine machine_{Options()};
    RoadTestbed testbed_;
    std::map<std::string, std::string> files_;
};

TEST_P(RoadMachine, AOneTimeBackupBringsTheVolumesFilesToTheServer) {
    ServiceStartup(false);
    SetEvent(Globals().events.backup[kBackupStatic]);
    DbBsiRow bsi = WaitForBackupEnd();
    ServiceShutdown(false, nullptr);
    EXPECT_EQ(bsi.state, ZQSDB_STATEBSI_COMPLETED) << bsi.errcode1 << "/" << bsi.errcode2 << "\n"
                                                   << Log();
    EXPECT_EQ(bsi.bsitype, ZQSDB_STATEBSITYPE_STATIC);
    EXPECT_EQ(bsi.percent, 100u);
    ExpectImageHoldsTheFiles();
    const std::string commands = testbed_.CommandLog();
    for (const char* word : {"live bsion", "live bsiin", "live bsien", "mkimg"}) {
        EXPECT_NE(commands.find(word), std::string::npos) << word << "\n" << commands;
    }
}

TEST_P(RoadMachine, AProtectionBackupAskedForOnTheCommandLineHandsOverToProtection) {
    ServiceStartup(false);
    ASSERT_EQ(RunService({"-s", "bprot"}), 0);
    DbBsiRow bsi = WaitForBackupEnd();
    ServiceShutdown(false, nullptr);
    EXPECT_EQ(bsi.state, ZQSDB_STATEBSI_COMPLETED) << bsi.errcode1 << "/" << bsi.errcode2 << "\n"
                                                   << Log();
    EXPECT_EQ(bsi.bsitype, ZQSDB_STATEBSITYPE_PROTECT);
    ExpectImageHoldsTheFiles();
    EXPECT_NE(Log().find("tEVT: BSI_PROTECT Received OK"), std::string::npos) << Log();
    EXPECT_NE(Log().find("tBSI: CIB Signal OK"), std::string::npos) << Log();
}

TEST_P(RoadMachine, ShutsTheMachineDownAfterAOneTimeBackupWhenAsked) {
    ZQSDB_DBHANDLE db = nullptr;
    ASSERT_EQ(ZQSDB_openDB(DatabasePath().c_str(), &db), 0u);
    ASSERT_EQ(ZQSDB_setprivate(db, ZQSDB_TABLE_WINSERV, KVW_BSI_SHUTDOWN, u"Y"), 0u);
    ZQSDB_closeDB(&db);
    ServiceStartup(false);
    SetEvent(Globals().events.backup[kBackupStatic]);
    DbBsiRow bsi = WaitForBackupEnd();
    // The request waits 10 s of machine time before the machine is asked.
    for (int i = 0; i < 200 && Log().find("SysShutdown: OK") == std::string::npos &&
                    Log().find("SysShutdown_Fail") == std::string::npos;
         ++i) {
        usleep(100000);
    }
    usleep(500000);
    ServiceShutdown(false, nullptr);
    EXPECT_EQ(bsi.state, ZQSDB_STATEBSI_COMPLETED) << Log();
    EXPECT_NE(Log().find("SysShutdown: Requested"), std::string::npos) << Log();
    EXPECT_NE(Log().find("SysShutdown: OK"), std::string::npos) << Log();
}

TEST_P(RoadMachine, FilesWrittenDuringProtectionReachTheImageAtTheNextSync) {
    ServiceStartup(false);
    SetEvent(Globals().events.backup[kBackupProtect]);
    DbBsiRow bsi = WaitForBackupEnd();
    ASSERT_EQ(bsi.state, ZQSDB_STATEBSI_COMPLETED) << Log();
    UINT64 since = ReadCib().lastsyncsec;
    for (int round = 0; round < 2; ++round) {
        std::mt19937 random(100 + round);
        for (int i = 0; i < 3; ++i) {
            std::string name = "new" + std::to_string(round) + "_" + std::to_string(i) + ".bin";
            std::string content(4096 * (1 + random() % 16), '\0');
            for (char& c : content) {
                c = static_cast<char>(random());
            }
            std::u16string path = u"C:\\" + std::u16string(name.begin(), name.end());
            ASSERT_TRUE(WriteMachineFile(path, content)) << name;
            files_[name] = content;
        }
        // A file of the first round changes in the second.
        if (round == 1) {
            files_["new0_0.bin"] = std::string(8192, 'k');
            ASSERT_TRUE(WriteMachineFile(u"C:\\new0_0.bin", files_["new0_0.bin"]));
        }
        DbCibRow cib{};
        ASSERT_TRUE(WaitForSyncAfter(since, &cib)) << Log();
        EXPECT_EQ(cib.errcode1, 0u) << cib.errcode2 << "\n" << Log();
        since = cib.lastsyncsec;
        ExpectImageHoldsTheFiles();
    }
    ServiceShutdown(false, nullptr);
    EXPECT_NE(testbed_.CommandLog().find("live ciben"), std::string::npos);
}

TEST_P(RoadMachine, ASyncTheServerRefusesEndsVisiblyAndItsBlocksComeWithTheNext) {
    ServiceStartup(false);
    SetEvent(Globals().events.backup[kBackupProtect]);
    ASSERT_EQ(WaitForBackupEnd().state, ZQSDB_STATEBSI_COMPLETED) << Log();
    testbed_.Control(R"({"answer": {"live cibst": {"value": "FAIL", "times": 1}}})");
    files_["refused.bin"] = std::string(65536, 'r');
    ASSERT_TRUE(WriteMachineFile(u"C:\\refused.bin", files_["refused.bin"]));
    DbCibRow cib{};
    for (int i = 0; i < 3000 && cib.errcode1 == 0; ++i) {
        cib = ReadCib();
        usleep(100000);
    }
    EXPECT_EQ(cib.state, ZQSDB_STATECIB_ACT);
    EXPECT_EQ(cib.errcode1, KVWERR_SOFT_CIB_NET) << Log();
    EXPECT_NE(Log().find("tCIB: Start_cibst - "), std::string::npos) << Log();
    ASSERT_TRUE(WaitForSyncAfter(cib.lastsyncsec, &cib)) << Log();
    EXPECT_EQ(cib.errcode1, 0u) << Log();
    ServiceShutdown(false, nullptr);
    ExpectImageHoldsTheFiles();
}

TEST_P(RoadMachine, ASyncWhoseSnapshotFailsEndsVisiblyAndItsBlocksComeWithTheNext) {
    ServiceStartup(false);
    SetEvent(Globals().events.backup[kBackupProtect]);
    ASSERT_EQ(WaitForBackupEnd().state, ZQSDB_STATEBSI_COMPLETED) << Log();
    // The shadow-copy helper answers every request with a failure until told otherwise.
    const std::string faults = machine_.Root() + "/glimr.faults";
    std::ofstream(faults) << "result=5 hresult=0x80042306\n";
    files_["unsnapped.bin"] = std::string(65536, 'u');
    ASSERT_TRUE(WriteMachineFile(u"C:\\unsnapped.bin", files_["unsnapped.bin"]));
    DbCibRow cib{};
    for (int i = 0; i < 3000 && cib.errcode1 != KVWERR_SOFT_CIB_VSSFILTER; ++i) {
        cib = ReadCib();
        usleep(100000);
    }
    std::filesystem::remove(faults);
    EXPECT_EQ(cib.state, ZQSDB_STATECIB_ACT);
    EXPECT_EQ(cib.errcode1, KVWERR_SOFT_CIB_VSSFILTER) << Log();
    EXPECT_NE(cib.errcode2, 0) << Log();
    EXPECT_NE(Log().find("tCIB: Start_MakeSnap_VSS"), std::string::npos) << Log();
    ASSERT_TRUE(WaitForSyncAfter(cib.lastsyncsec, &cib)) << Log();
    EXPECT_EQ(cib.errcode1, 0u) << Log();
    ServiceShutdown(false, nullptr);
    ExpectImageHoldsTheFiles();
}

TEST_P(RoadMachine, CancelledProtectionEndsCompletedWithItsLogLine) {
    ServiceStartup(false);
    SetEvent(Globals().events.backup[kBackupProtect]);
    ASSERT_EQ(WaitForBackupEnd().state, ZQSDB_STATEBSI_COMPLETED) << Log();
    DbCibRow cib{};
    for (int i = 0; i < 3000 && cib.state != ZQSDB_STATECIB_ACT; ++i) {
        cib = ReadCib();
        usleep(100000);
    }
    ASSERT_EQ(cib.state, ZQSDB_STATECIB_ACT) << Log();
    SetEvent(Globals().events.protect[kProtectCancel]);
    for (int i = 0; i < 3000 && Log().find("tCIB: Cancel OK") == std::string::npos; ++i) {
        usleep(100000);
    }
    cib = ReadCib();
    ServiceShutdown(false, nullptr);
    EXPECT_NE(Log().find("tCIB: Cancel OK"), std::string::npos) << Log();
    EXPECT_EQ(cib.state, ZQSDB_STATECIB_COMPLETED) << cib.errcode1 << "/" << cib.errcode2 << "\n"
                                                   << Log();
    EXPECT_EQ(cib.errcode1, 0u);
}

TEST_P(RoadMachine, ASyncWhoseStreamIsDroppedEndsVisiblyAndItsBlocksComeWithTheNext) {
    ServiceStartup(false);
    SetEvent(Globals().events.backup[kBackupProtect]);
    ASSERT_EQ(WaitForBackupEnd().state, ZQSDB_STATEBSI_COMPLETED) << Log();
    testbed_.Control(R"({"drop": {"qmeupdc": {"after_blocks": 1, "times": 1}}})");
    files_["dropped.bin"] = std::string(262144, 'd');
    ASSERT_TRUE(WriteMachineFile(u"C:\\dropped.bin", files_["dropped.bin"]));
    DbCibRow cib{};
    for (int i = 0; i < 3000 && cib.errcode1 != KVWERR_SOFT_CIB_NET; ++i) {
        cib = ReadCib();
        usleep(100000);
    }
    EXPECT_EQ(cib.state, ZQSDB_STATECIB_ACT);
    EXPECT_EQ(cib.errcode1, KVWERR_SOFT_CIB_NET) << Log();
    EXPECT_TRUE(Log().find("tCIB: NetWrite_") != std::string::npos ||
                Log().find("tCIB: NetClose_") != std::string::npos)
        << Log();
    ASSERT_TRUE(WaitForSyncAfter(cib.lastsyncsec, &cib)) << Log();
    EXPECT_EQ(cib.errcode1, 0u) << Log();
    ServiceShutdown(false, nullptr);
    ExpectImageHoldsTheFiles();
}

// Identity mode (crypt 1) and raw mode (crypt 0).
INSTANTIATE_TEST_SUITE_P(BothModes, RoadMachine, ::testing::Values(1, 0));

}  // namespace
}  // namespace kvws
