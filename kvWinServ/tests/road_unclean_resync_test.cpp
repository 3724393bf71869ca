// The road with the service installed on the machine, around an unclean end of
// the machine: a file written just before a power cut, whose writes the saved
// change map never knew, reaches the image whole with the first sync after the
// boot, which carries every used block of the volume, also when the cut comes
// soon after an orderly reboot, and on a second volume when the first one's map
// cannot be saved; a service restart without a reboot keeps the filter's live
// map and makes no such sync.
#include "road_image_check.h"
#include "road_service_fixture.h"

namespace kvws {
namespace {

using road::kBlockBytes;

// argv[0]: "reboot"; asks the machine as a program running as LocalSystem does.
KV_TEST_CHILD(ask_machine) {
    return AskMachineToShutDown(argv[0]);
}

using kv::testing::ChildArgv;

// An interval of map saves (seconds) far beyond any case's length: no periodic
// save comes within the case.
constexpr UINT32 kNoPeriodicMapSave = 100000;

constexpr const char* kFullSyncOwed = "SetupDiskMap: FullSyncOwed_";
constexpr const char* kFullSync = "MakeSnap: FullSync_";

class RoadUncleanEnd : public RoadService {
protected:
    using RoadService::RoadService;

    // The interval of map saves and of the protection thread's wakes, as the
    // next start of protection reads it.
    void SetMapSaveInterval(UINT32 seconds) {
        ZQSDB_DBHANDLE db = nullptr;
        ASSERT_EQ(ZQSDB_openDB(DatabasePath().c_str(), &db), 0u);
        DbConfigRow config{};
        ASSERT_EQ(ZQSDB_getconfig(db, &config), 0u);
        config.mapsaveint = seconds;
        EXPECT_EQ(ZQSDB_setconfig(db, &config), 0u);
        EXPECT_EQ(ZQSDB_setoption(db, &config), 0u);
        ZQSDB_closeDB(&db);
    }

    // Stops the service and starts it again, the machine running on: the
    // filter keeps its live map. The saved map was written by a periodic
    // save, without the clean flag, as after a power cut.
    void RestartServiceWithoutReboot(int readyBefore) {
        ASSERT_EQ(RunService({"-k"}), 0) << Log();
        ASSERT_TRUE(WaitUntil(60, [] { return ServiceState() == SERVICE_STOPPED; })) << Log();
        ASSERT_EQ(RunService({"-r"}), 0) << Log();
        ASSERT_TRUE(WaitForLogged("KVWINSERVE_READY", readyBefore + 1)) << Log();
        EXPECT_TRUE(LoggedStart("SetupDiskMap: Ungraceful_0_")) << Log();
        EXPECT_EQ(CountLogged("INIT: CIB_ACTIVE"), 1) << Log();
    }

    void StopService() {
        ASSERT_EQ(RunService({"-k"}), 0) << Log();
        ASSERT_TRUE(WaitUntil(60, [] { return ServiceState() == SERVICE_STOPPED; })) << Log();
    }

    // The server's image against the volume now, the service stopped: every
    // used cluster of the image holds the volume's content but in the blocks
    // the system wrote since the last sync's snapshot (map saves, and what the
    // filter marked since), and the free clusters of the blocks the last sync
    // carried hold zeros. Returns the image's used clusters.
    road::ImageClusters ExpectImageEqualsTheVolumeAtTheLastSnapshot() {
        std::string shown;
        const std::set<UINT64> excluded = road::BlocksWrittenSinceTheLastSnapshot(&shown);

        const std::vector<std::set<UINT64>> streams = road::SyncStreams(testbed_.CommandLog());
        const std::set<UINT64> carried = streams.empty() ? std::set<UINT64>() : streams.back();
        const std::string imagePath = ServerImage();
        const std::string image = ReadWhole(imagePath);
        const std::string volumePath = machine_.Root() + "/volume-now.img";
        road::CopyVolume(machine_.Root() + "/disks/c.img", volumePath);
        const std::string volume = ReadWhole(volumePath);
        const road::ImageClusters clusters(
            image, RunShell("ntfscat -i 6 " + ShellQuoted(imagePath) + " 2>/dev/null"));
        size_t compared = 0;
        const std::vector<std::string> differing =
            road::DifferingClusters(image, volume, clusters, carried, excluded, &compared);
        road::ExpectNoClusterDiffers(differing, shown);
        EXPECT_GT(compared, 0u);
        return clusters;
    }
};

// A power cut right after a file was written, no sync running and no map save
// since the write: the boot's start-up finds the saved map unclean and the
// filter freshly loaded, and the next sync carries every used block, so that
// the server's image equals that sync's snapshot and holds the file whole.
TEST_P(RoadUncleanEnd, UncleanResyncAfterAPowerCutBringsTheImageToTheSnapshot) {
    ASSERT_NO_FATAL_FAILURE(StartProtection());
    // Past a few map saves (every 5 s of machine time), and no sync from here
    // to the cut.
    Sleep(3 * 5 * 1000);
    ASSERT_NO_FATAL_FAILURE(SetPrivate(KVW_CIB_PAUSE, u"Y"));
    // From the restart on, no further map save: the write below is surely
    // missing from the saved map, as a write made between two saves is.
    ASSERT_NO_FATAL_FAILURE(SetMapSaveInterval(kNoPeriodicMapSave));
    ASSERT_NO_FATAL_FAILURE(RestartServiceWithoutReboot(1));
    EXPECT_EQ(CountIn(Log(), kFullSyncOwed), 0) << Log();
    const int syncsBeforeTheCut = SyncsEnded();
    const size_t streamsBeforeTheCut = road::SyncStreams(testbed_.CommandLog()).size();

    files_["justbefore.bin"] = RandomBytes(2 << 20, 77);
    ASSERT_TRUE(WriteMachineFile(u"C:\\justbefore.bin", files_["justbefore.bin"]));
    // Read at the boot by the service that starts then.
    ASSERT_NO_FATAL_FAILURE(SetMapSaveInterval(5));
    ASSERT_NO_FATAL_FAILURE(SetPrivate(KVW_CIB_PAUSE, nullptr));
    const pid_t running = static_cast<pid_t>(ServiceStatus().dwProcessId);
    ASSERT_GT(running, 0);
    machine_.KillHost();
    EXPECT_TRUE(ProcessEnded(running));
    ASSERT_TRUE(machine_.StartHost());
    ASSERT_TRUE(WaitForLogged("KVWINSERVE_READY", 3)) << Log();
    ASSERT_TRUE(WaitUntil(30, Reconnected));
    // The file outlived the cut on the volume.
    ASSERT_TRUE(ReadMachineFile(u"C:\\justbefore.bin") == files_["justbefore.bin"]);
    EXPECT_EQ(CountIn(Log(), kFullSyncOwed), 1) << Log();
    EXPECT_EQ(ReadRows().state.ungrace, 1u);

    ASSERT_TRUE(WaitForSyncsEnded(syncsBeforeTheCut + 1)) << Log() << testbed_.CommandLog();
    ASSERT_NO_FATAL_FAILURE(SetPrivate(KVW_CIB_PAUSE, u"Y"));
    ASSERT_NO_FATAL_FAILURE(StopService());
    const StateRows rows = ReadRows();
    EXPECT_EQ(rows.cib.errcode1, 0u) << rows.cib.errcode2 << "\n" << Log();
    // One full sync: the syncs after it carry the changes as before.
    EXPECT_EQ(CountIn(Log(), kFullSync), 1) << Log();

    const road::ImageClusters clusters = ExpectImageEqualsTheVolumeAtTheLastSnapshot();
    const std::vector<std::set<UINT64>> streams = road::SyncStreams(testbed_.CommandLog());
    ASSERT_GT(streams.size(), streamsBeforeTheCut) << testbed_.CommandLog();
    const std::set<UINT64>& full = streams[streamsBeforeTheCut];
    // The map file's blocks change at every save; all others hold the same
    // used clusters since the full sync.
    const std::set<UINT64> mapFile = road::BlocksOfTheMapFile();
    const UINT64 imageBlocks = (ReadWhole(ServerImage()).size() + kBlockBytes - 1) / kBlockBytes;
    std::string missing;
    for (UINT64 block = 0; block < imageBlocks; ++block) {
        if (clusters.BlockUsed(block) && full.count(block) == 0 && mapFile.count(block) == 0) {
            missing += std::to_string(block) + " ";
        }
    }
    EXPECT_EQ(missing, "") << "used blocks the full sync did not carry";
    ExpectImageHoldsTheFiles();
}

// An orderly reboot leaves the map files saved with their clean flag. The
// service started at the boot saves them again without it as soon as it has
// read them, so that a power cut soon after, before the first periodic save
// (a minute of machine time by default; none within this case), is found
// unclean: the next sync carries every used block, and the server's image
// holds the file written just before the cut whole, as the volume does.
TEST_P(RoadUncleanEnd, UncleanResyncAfterAPowerCutSoonAfterAnOrderlyReboot) {
    ASSERT_NO_FATAL_FAILURE(SetMapSaveInterval(kNoPeriodicMapSave));
    ASSERT_NO_FATAL_FAILURE(StartProtection());
    // No sync from the reboot to the cut.
    ASSERT_NO_FATAL_FAILURE(SetPrivate(KVW_CIB_PAUSE, u"Y"));
    ASSERT_EQ(machine_.RunAs("LocalSystem", ChildArgv("ask_machine", {"reboot"})), 0);
    ASSERT_TRUE(WaitForLogged("KVWINSERVE_READY", 2)) << Log();
    ASSERT_TRUE(WaitUntil(30, Reconnected));
    EXPECT_EQ(CountLogged("KVWINSERVE_END"), 1) << Log();
    EXPECT_EQ(Log().find("Ungraceful"), std::string::npos) << Log();
    EXPECT_EQ(ReadRows().state.ungrace, 0u);
    const int syncsBeforeTheCut = SyncsEnded();
    const size_t streamsBeforeTheCut = road::SyncStreams(testbed_.CommandLog()).size();

    files_["afterboot.bin"] = RandomBytes(2 << 20, 79);
    ASSERT_TRUE(WriteMachineFile(u"C:\\afterboot.bin", files_["afterboot.bin"]));
    // Read at the boot by the service that starts then: its protection thread
    // wakes for the syncs again.
    ASSERT_NO_FATAL_FAILURE(SetMapSaveInterval(5));
    const pid_t running = static_cast<pid_t>(ServiceStatus().dwProcessId);
    ASSERT_GT(running, 0);
    machine_.KillHost();
    EXPECT_TRUE(ProcessEnded(running));
    ASSERT_TRUE(machine_.StartHost());
    ASSERT_TRUE(WaitForLogged("KVWINSERVE_READY", 3)) << Log();
    ASSERT_TRUE(WaitUntil(30, Reconnected));
    ASSERT_NO_FATAL_FAILURE(SetPrivate(KVW_CIB_PAUSE, nullptr));
    ASSERT_TRUE(ReadMachineFile(u"C:\\afterboot.bin") == files_["afterboot.bin"]);
    EXPECT_EQ(CountLogged("INIT: SetupDiskMap Ungraceful"), 1) << Log();
    EXPECT_EQ(CountIn(Log(), kFullSyncOwed), 1) << Log();
    EXPECT_EQ(ReadRows().state.ungrace, 1u);

    ASSERT_TRUE(WaitForSyncsEnded(syncsBeforeTheCut + 1)) << Log() << testbed_.CommandLog();
    ASSERT_NO_FATAL_FAILURE(SetPrivate(KVW_CIB_PAUSE, u"Y"));
    ASSERT_NO_FATAL_FAILURE(StopService());
    const StateRows rows = ReadRows();
    EXPECT_EQ(rows.cib.errcode1, 0u) << rows.cib.errcode2 << "\n" << Log();
    EXPECT_EQ(CountIn(Log(), kFullSync), 1) << Log();
    ASSERT_GT(road::SyncStreams(testbed_.CommandLog()).size(), streamsBeforeTheCut)
        << testbed_.CommandLog();
    ExpectImageEqualsTheVolumeAtTheLastSnapshot();
    ExpectImageHoldsTheFiles();
}

// A service stopped and started again without a reboot reads a saved map that
// has no clean flag, yet the filter's live map survived: no full sync, and the
// next sync carries the changes since as any other.
TEST_P(RoadUncleanEnd, UncleanResyncIsNotMadeAfterAServiceRestartWithoutReboot) {
    ASSERT_NO_FATAL_FAILURE(StartProtection());
    Sleep(3 * 5 * 1000);
    ASSERT_NO_FATAL_FAILURE(SetPrivate(KVW_CIB_PAUSE, u"Y"));
    ASSERT_NO_FATAL_FAILURE(RestartServiceWithoutReboot(1));
    files_["afterrestart.bin"] = RandomBytes(300000, 78);
    ASSERT_TRUE(WriteMachineFile(u"C:\\afterrestart.bin", files_["afterrestart.bin"]));
    const int syncsBefore = SyncsEnded();
    ASSERT_NO_FATAL_FAILURE(SetPrivate(KVW_CIB_PAUSE, nullptr));
    ASSERT_TRUE(WaitForSyncsEnded(syncsBefore + 1)) << Log() << testbed_.CommandLog();
    ASSERT_NO_FATAL_FAILURE(SetPrivate(KVW_CIB_PAUSE, u"Y"));
    ASSERT_NO_FATAL_FAILURE(StopService());
    EXPECT_EQ(CountIn(Log(), kFullSyncOwed), 0) << Log();
    EXPECT_EQ(CountIn(Log(), kFullSync), 0) << Log();
    ExpectImageEqualsTheVolumeAtTheLastSnapshot();
    ExpectImageHoldsTheFiles();
}

// Identity mode (crypt 1) and raw mode (crypt 0).
INSTANTIATE_TEST_SUITE_P(BothModes, RoadUncleanEnd, ::testing::Values(1, 0));

// One disk of two NTFS partitions, C: and E:, both protected.
constexpr const char* kTwoNtfsVolumes = "[disk0]\nimage=disks/c.img\npartition1=C\npartition2=E\n";
constexpr UINT64 kPartitionSectors = 40960;  // 20 MiB each
constexpr UINT64 kFirstPartitionSector = 2048;

class RoadUncleanEndOfTwoVolumes : public RoadUncleanEnd {
protected:
    RoadUncleanEndOfTwoVolumes() : RoadUncleanEnd(kTwoNtfsVolumes) {}

    void MakeDisk() override {
        const std::string disks = machine_.Root() + "/disks";
        std::filesystem::create_directories(disks);
        const UINT64 second = kFirstPartitionSector + kPartitionSectors;
        const std::string format = "mkntfs -F -Q -q -s 512 -c 4096 -H 64 -S 32 ";
        const std::string script =
            "set -e; cd " + ShellQuoted(disks) + "; truncate -s 20M c.part e.part; " + format +
            "-p " + std::to_string(kFirstPartitionSector) + " -L KVROAD c.part 2>/dev/null; " +
            format + "-p " + std::to_string(second) +
            " -L KVDATA e.part 2>/dev/null; truncate -s 42M c.img; printf '" +
            std::to_string(kFirstPartitionSector) + "," + std::to_string(kPartitionSectors) +
            ",7\\n" + std::to_string(second) + "," + std::to_string(kPartitionSectors) +
            ",7\\n' | sfdisk -q c.img >/dev/null; dd if=c.part of=c.img bs=512 seek=" +
            std::to_string(kFirstPartitionSector) +
            " conv=notrunc,sparse status=none; dd if=e.part of=c.img bs=512 seek=" +
            std::to_string(second) + " conv=notrunc,sparse status=none; rm c.part e.part 2>&1";
        int status = 0;
        const std::string output = RunShell("sh -c " + ShellQuoted(script), &status);
        ASSERT_EQ(status, 0) << output;
    }

    // From the next boot on, every write of the disk to C:'s map file fails,
    // as on a disk whose sectors there went bad: the filter can read that map
    // but never save it.
    void SpoilWritesOfTheMapFileOfC() {
        MapQueryInfo info{};
        ASSERT_EQ(ZQFLTR_mapquery(u'C', INVALID_HANDLE_VALUE, &info), 0u);
        ASSERT_NE(info.MapFileOffset, 0u);
        HANDLE file =
            CreateFileW(u"C:\\diskmap.cib", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                        nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        ASSERT_NE(file, INVALID_HANDLE_VALUE);
        LARGE_INTEGER length{};
        const bool sized = GetFileSizeEx(file, &length);
        CloseHandle(file);
        ASSERT_TRUE(sized);
        ASSERT_GT(length.QuadPart, 0);
        const UINT64 first = kFirstPartitionSector + info.MapFileOffset / 512;
        const UINT64 last = first + static_cast<UINT64>(length.QuadPart + 511) / 512 - 1;
        const std::string iniPath = machine_.Root() + "/machine.ini";
        std::string ini = ReadWhole(iniPath);
        const std::string section = "[disk0]\n";
        const size_t at = ini.find(section);
        ASSERT_NE(at, std::string::npos) << ini;
        ini.insert(at + section.size(), "unwritable_sectors=" + std::to_string(first) + "-" +
                                            std::to_string(last) + "\n");
        std::ofstream(iniPath, std::ios::trunc) << ini;
    }
};

// After an orderly reboot the service saves every volume's map without the
// clean flag as soon as it has read them back. When C:'s save fails there, E:
// after it is saved all the same: a power cut soon after is found unclean on
// E:, which owes its full resync, where a pass ended at C:'s failure would
// have left E:'s map with the shutdown's clean flag and lost E:'s writes
// since the boot.
TEST_P(RoadUncleanEndOfTwoVolumes, UncleanResyncOwedOnAVolumeAfterOneWhoseStartUpSaveFailed) {
    ASSERT_NO_FATAL_FAILURE(SetMapSaveInterval(kNoPeriodicMapSave));
    ASSERT_NO_FATAL_FAILURE(StartProtection());
    ASSERT_NO_FATAL_FAILURE(SetPrivate(KVW_CIB_PAUSE, u"Y"));
    ASSERT_NO_FATAL_FAILURE(SpoilWritesOfTheMapFileOfC());
    ASSERT_EQ(machine_.RunAs("LocalSystem", ChildArgv("ask_machine", {"reboot"})), 0);
    ASSERT_TRUE(WaitForLogged("KVWINSERVE_READY", 2)) << Log();
    ASSERT_TRUE(WaitUntil(30, Reconnected));
    EXPECT_EQ(Log().find("Ungraceful"), std::string::npos) << Log();
    // C:'s save failed at the start-up, and is recorded as a failed save is.
    EXPECT_TRUE(LoggedStart("SaveDiskMap: MapSave_0_1: C: ")) << Log();
    EXPECT_FALSE(LoggedStart("SaveDiskMap: MapSave_0_2: E: ")) << Log();
    const StateRows booted = ReadRows();
    EXPECT_EQ(booted.cib.errcode1, KVWERR_SOFT_CIB_SAVEMAP);
    EXPECT_EQ(booted.cib.state, ZQSDB_STATECIB_ACT);

    ASSERT_TRUE(WriteMachineFile(u"E:\\afterboot.bin", RandomBytes(1 << 20, 80)));
    const pid_t running = static_cast<pid_t>(ServiceStatus().dwProcessId);
    ASSERT_GT(running, 0);
    machine_.KillHost();
    EXPECT_TRUE(ProcessEnded(running));
    ASSERT_TRUE(machine_.StartHost());
    ASSERT_TRUE(WaitForLogged("KVWINSERVE_READY", 3)) << Log();
    ASSERT_TRUE(WaitUntil(30, Reconnected));
    EXPECT_EQ(CountIn(Log(), "SetupDiskMap: Ungraceful_0_2: E:"), 1) << Log();
    EXPECT_EQ(CountIn(Log(), "SetupDiskMap: FullSyncOwed_0_2: E:"), 1) << Log();
    EXPECT_EQ(CountLogged("INIT: SetupDiskMap Ungraceful"), 1) << Log();
    EXPECT_EQ(ReadRows().state.ungrace, 1u);
}

INSTANTIATE_TEST_SUITE_P(IdentityMode, RoadUncleanEndOfTwoVolumes, ::testing::Values(1));

}  // namespace
}  // namespace kvws
