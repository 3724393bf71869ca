// A full backup whose image stream the server drops, on the main road: the
// stream dropped early, in the middle, before its last block and at its end
// block. The broken stream is cut, never ended, and the volume goes again from
// its first block in a new stream: the server's image equals the volume at the
// backup's snapshot block for block. A server that drops every stream has the
// backup end in error after its tries, and keeps the image it had. Re-opens
// that fail after a break count against the same tries; a server that keeps
// the session open after a whole stream without answering, or that stops
// reading before its end (a slow server), gets the stream again, and a cancel
// during the pause after a break is taken at once. A server that refuses an
// upload, a stream or a sync only in its answer is heard; one that answered
// that it took the stream before keeping the session open has it.
#include "road_image_check.h"
#include "road_machine_fixture.h"
#include "service_globals.h"
#include "service_startup.h"
#include "worker_threads.h"

#include <kvNetLink.h>
#include <kvUpper.h>
#include <kvtest/child_watch.h>
#include <win32/windows.h>

#include <cstring>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace kvws {
namespace {

using road::kBlockBytes;
using road::kClusterBytes;

enum class DropAt { kBlocks, kHalf, kBeforeLast, kEndBlock };

struct DropCase {
    const char* name;
    DropAt at;
    UINT64 blocks;  // kBlocks: the blocks the server takes before it drops
    bool protect;   // a protection backup rather than a one-time backup
};

class RoadReconnect : public RoadMachine {
protected:
    void TearDown() override {
        if (serviceRunning_) {
            ServiceShutdown(false, nullptr);
        }
        RoadMachine::TearDown();
    }

    // Asks for a backup and waits until it ended (up to 15 minutes of real
    // time: every broken stream pauses 30 s of the machine's clock).
    DbBsiRow RunBackup(bool protect) {
        const DbBsiRow before = ReadStateRows().bsi;
        SetEvent(Globals().events.backup[protect ? kBackupProtect : kBackupStatic]);
        return WaitForBackupAfter(before);
    }

    // Until the backup asked for after `before` ended (up to 15 minutes of
    // real time).
    DbBsiRow WaitForBackupAfter(const DbBsiRow& before) {
        DbBsiRow bsi{};
        for (int i = 0; i < 9000; ++i) {
            bsi = ReadStateRows().bsi;
            const bool ended =
                bsi.state == ZQSDB_STATEBSI_COMPLETED || bsi.state == ZQSDB_STATEBSI_ERROR;
            if (ended && bsi.lastsnapsec != before.lastsnapsec) {
                break;
            }
            usleep(100000);
        }
        return bsi;
    }

    // The blocks of the first stream the server took whole.
    size_t BlocksOfTheFirstImage() const {
        std::stringstream log(testbed_.CommandLog());
        std::string line;
        while (std::getline(log, line)) {
            if (line.find("qmeupd ") != std::string::npos &&
                line.find("\"image complete\"") != std::string::npos) {
                return road::NumbersOfRanges(JsonText(line, "blocks")).size();
            }
        }
        return 0;
    }

    // The blocks of the change filter's map file, which protection writes
    // below the file system at every map save (after the backup's snapshot).
    static std::set<UINT64> BlocksOfTheMapFile() {
        std::set<UINT64> blocks;
        MapQueryInfo info{};
        if (ZQFLTR_mapquery(u'C', INVALID_HANDLE_VALUE, &info) != 0) {
            return blocks;
        }
        HANDLE file =
            CreateFileW(u"C:\\diskmap.cib", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                        nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        LARGE_INTEGER length{};
        if (file != INVALID_HANDLE_VALUE) {
            GetFileSizeEx(file, &length);
            CloseHandle(file);
        }
        const UINT64 end = info.MapFileOffset + static_cast<UINT64>(length.QuadPart);
        for (UINT64 at = info.MapFileOffset; at < end; at += kClusterBytes) {
            blocks.insert(at / kBlockBytes);
        }
        return blocks;
    }

    // The server's image against the volume, which nothing wrote since the
    // backup's snapshot but the map saves of protection (`excluded`): every
    // used cluster (by the volume's own bitmap) holds the volume's bytes and
    // every free one zeros, as the backup reads them.
    void ExpectImageEqualsTheVolume(const std::set<UINT64>& excluded) const {
        const std::string image = ReadWhole(ServerImage());
        const std::string volumeFile = machine_.Root() + "/volume-now.img";
        road::CopyVolume(machine_.Root() + "/disks/c.img", volumeFile);
        const std::string volume = ReadWhole(volumeFile);
        ASSERT_FALSE(image.empty()) << testbed_.CommandLog();
        ASSERT_GE(volume.size(), image.size());
        const std::string bitmap =
            RunShell("ntfscat -i 6 " + ShellQuoted(volumeFile) + " 2>/dev/null");
        ASSERT_FALSE(bitmap.empty());
        UINT64 sectors = 0;
        std::memcpy(&sectors, volume.data() + 0x28, sizeof sectors);  // NTFS boot sector field
        const UINT64 clusters = sectors * 512 / kClusterBytes;
        const std::string zeros(kClusterBytes, '\0');
        std::set<UINT64> differing;
        size_t usedCompared = 0;
        for (UINT64 cluster = 0; cluster < clusters; ++cluster) {
            const UINT64 at = cluster * kClusterBytes;
            if (at + kClusterBytes > image.size() || excluded.count(at / kBlockBytes) != 0) {
                continue;
            }
            const bool used =
                cluster / 8 < bitmap.size() && ((bitmap[cluster / 8] >> (cluster % 8)) & 1) != 0;
            usedCompared += used ? 1 : 0;
            const bool same = used
                                  ? image.compare(at, kClusterBytes, volume, at, kClusterBytes) == 0
                                  : image.compare(at, kClusterBytes, zeros) == 0;
            if (!same) {
                differing.insert(at / kBlockBytes);
            }
        }
        std::string shown;
        for (UINT64 block : differing) {
            shown += std::to_string(block) + " ";
        }
        EXPECT_TRUE(differing.empty())
            << differing.size() << " blocks of the image differ from the volume: " << shown;
        EXPECT_GT(usedCompared, 100u);
    }

    void RunCase(const DropCase& c) {
        SCOPED_TRACE(c.name);
        ServiceStartup(false);
        serviceRunning_ = true;
        // The first backup shows how many blocks a stream of the volume has;
        // nothing is written on the volume afterwards, so that the next has as many.
        DbBsiRow bsi = RunBackup(false);
        ASSERT_EQ(bsi.state, ZQSDB_STATEBSI_COMPLETED) << bsi.errcode1 << "/" << bsi.errcode2;
        const size_t blocks = BlocksOfTheFirstImage();
        ASSERT_GT(blocks, 20u) << testbed_.CommandLog();
        std::string rule;
        switch (c.at) {
            case DropAt::kBlocks:
                rule = R"("after_blocks": )" + std::to_string(c.blocks);
                break;
            case DropAt::kHalf:
                rule = R"("after_blocks": )" + std::to_string(blocks / 2);
                break;
            case DropAt::kBeforeLast:
                rule = R"("after_blocks": )" + std::to_string(blocks - 1);
                break;
            case DropAt::kEndBlock:
                rule = R"("at_end_block": true)";
                break;
        }
        testbed_.Control(R"({"drop": {"qmeupd": {)" + rule + R"(, "times": 1}}})");
        // Protection holds its syncs back: the image stays the backup's.
        SetPrivate(KVW_CIB_PAUSE, u"Y");
        bsi = RunBackup(c.protect);
        ServiceShutdown(false, nullptr);
        serviceRunning_ = false;
        const std::string log = Log();
        const std::string commands = testbed_.CommandLog();

        ASSERT_EQ(bsi.state, ZQSDB_STATEBSI_COMPLETED)
            << bsi.errcode1 << "/" << bsi.errcode2 << "\n"
            << log;
        EXPECT_EQ(CountOf(commands, "\"dropped ("), 1u) << commands;
        // The volume went again, once, in a stream of its own.
        EXPECT_EQ(CountOf(log, ": Again_1"), 1u) << log;
        EXPECT_EQ(CountOf(log, "Again_2"), 0u) << log;
        EXPECT_EQ(bsi.percent, 100u);
        EXPECT_EQ(CountOf(commands, "\"image complete\""), 2u) << commands;
        ExpectImageEqualsTheVolume(c.protect ? BlocksOfTheMapFile() : std::set<UINT64>{});
        ExpectImageHoldsTheFiles();
    }

    bool serviceRunning_ = false;
};

const DropCase kDropCases[] = {
    {"early: after the first block", DropAt::kBlocks, 1, false},
    {"in the middle, of a protection backup", DropAt::kHalf, 0, true},
    {"before the last block", DropAt::kBeforeLast, 0, false},
    {"at the end block", DropAt::kEndBlock, 0, false},
};

TEST_P(RoadReconnect, AStreamDroppedEarlyIsSentAgainWholeAndTheImageEqualsTheVolume) {
    RunCase(kDropCases[0]);
}

TEST_P(RoadReconnect, AProtectionBackupDroppedInTheMiddleIsSentAgainWholeBeforeProtection) {
    RunCase(kDropCases[1]);
}

TEST_P(RoadReconnect, AStreamDroppedBeforeItsLastBlockIsSentAgainWhole) {
    RunCase(kDropCases[2]);
}

TEST_P(RoadReconnect, AStreamDroppedAtItsEndBlockIsSentAgainWhole) {
    RunCase(kDropCases[3]);
}

// Identity mode (crypt 1) and raw mode (crypt 0).
INSTANTIATE_TEST_SUITE_P(BothModes, RoadReconnect, ::testing::Values(1, 0));

// A server that drops every stream: the backup ends in error after the
// volume's ten tries, every stream was cut (no end block), and the server
// keeps the image of the backup before. Ten pauses of 30 s of the machine's
// clock make it long: identity mode only.
class RoadReconnectGiveUp : public RoadReconnect {};

TEST_P(RoadReconnectGiveUp, StreamsDroppedEveryTimeEndTheBackupInErrorAndKeepThePreviousImage) {
    ServiceStartup(false);
    serviceRunning_ = true;
    DbBsiRow bsi = RunBackup(false);
    ASSERT_EQ(bsi.state, ZQSDB_STATEBSI_COMPLETED) << bsi.errcode1 << "/" << bsi.errcode2;
    const std::string previous = ReadWhole(ServerImage());
    // Not in the image: the failed backup must bring none of it.
    const std::map<std::string, std::string> imaged = files_;
    files_["after_the_first.bin"] = std::string(300000, 'n');
    ASSERT_TRUE(WriteMachineFile(u"C:\\after_the_first.bin", files_["after_the_first.bin"]));
    testbed_.Control(R"({"drop": {"qmeupd": {"after_blocks": 2}}})");
    bsi = RunBackup(false);
    // The failure is written before the server is told: the log is read once
    // the service stopped.
    ServiceShutdown(false, nullptr);
    serviceRunning_ = false;
    const std::string log = Log();
    const std::string commands = testbed_.CommandLog();

    EXPECT_EQ(bsi.state, ZQSDB_STATEBSI_ERROR) << log;
    EXPECT_EQ(bsi.errcode1, KVWERR_INPROG_BSI_NET);
    EXPECT_EQ(CountOf(commands, "\"dropped ("), 10u) << commands;
    EXPECT_EQ(CountOf(log, ": Again_9"), 1u) << log;
    // The last stream broke at a block (most often) or at its end block.
    EXPECT_EQ(CountOf(log, "tBSI: NetWrite_GiveUp_") + CountOf(log, "tBSI: NetClose_0"), 1u) << log;
    EXPECT_EQ(CountOf(commands, "\"image complete\""), 1u) << commands;
    const size_t second = commands.find("live bsion", commands.find("live bsien"));
    ASSERT_NE(second, std::string::npos) << commands;
    EXPECT_NE(commands.find("live bsifl", second), std::string::npos) << commands;
    EXPECT_EQ(commands.find("live bsien", second), std::string::npos) << commands;
    EXPECT_TRUE(ReadWhole(ServerImage()) == previous) << "the server's image changed";
    files_ = imaged;
    ExpectImageHoldsTheFiles();
}

INSTANTIATE_TEST_SUITE_P(IdentityMode, RoadReconnectGiveUp, ::testing::Values(1));

// Backups whose progress the case follows while it acts on the service.
class RoadReconnectSteps : public RoadReconnect {
protected:
    // Polls for at most 5 minutes of real time.
    template <typename Condition>
    static bool WaitLong(Condition condition) {
        return kv::testing::WaitFor(condition, 60000);
    }
};

// After a break, the volume's stream is opened again within the volume's ten
// tries, whatever fails: a break, then three re-opens the server cuts at once
// (a short outage), then a stream that goes through.
class RoadReconnectReopen : public RoadReconnectSteps {};

// Raw mode: a session the server cuts at its command ends the SSH client at
// once, so that the re-open's header finds no client to take it.
TEST_P(RoadReconnectReopen, ABreakThenThreeFailedReopensStillBacksUp) {
    ServiceStartup(false);
    serviceRunning_ = true;
    // The first stream is held after two blocks and dropped after its third;
    // while it is held, the next three sessions of the stream are set to be
    // cut at their command.
    testbed_.Control(
        R"({"drop": {"qmeupd": {"after_blocks": 3}}, "hold": {"qmeupd": {"after_blocks": 2}}})");
    const DbBsiRow before = ReadStateRows().bsi;
    SetEvent(Globals().events.backup[kBackupStatic]);
    ASSERT_TRUE(testbed_.WaitForHold()) << Log() << testbed_.CommandLog();
    testbed_.Control(R"({"drop": {"qmeupd": {"times": 3}}})");
    const DbBsiRow bsi = WaitForBackupAfter(before);
    ServiceShutdown(false, nullptr);
    serviceRunning_ = false;
    const std::string log = Log();
    const std::string commands = testbed_.CommandLog();

    ASSERT_EQ(bsi.state, ZQSDB_STATEBSI_COMPLETED) << bsi.errcode1 << "/" << bsi.errcode2 << "\n"
                                                   << log;
    EXPECT_EQ(CountOf(commands, "\"dropped (after_blocks 3)\""), 1u) << commands;
    EXPECT_EQ(CountOf(commands, "\"dropped (command)\""), 3u) << commands;
    EXPECT_EQ(CountOf(commands, "\"image complete\""), 1u) << commands;
    // One whole resend, logged with what went before the break.
    EXPECT_EQ(CountOf(log, ": Again_1: Sent_"), 1u) << log;
    EXPECT_EQ(CountOf(log, "Again_2"), 0u) << log;
    EXPECT_EQ(CountOf(log, "NetHead_GiveUp"), 0u) << log;
    EXPECT_EQ(bsi.percent, 100u);
    ExpectImageHoldsTheFiles();
}

INSTANTIATE_TEST_SUITE_P(RawMode, RoadReconnectReopen, ::testing::Values(0));

// The end of a stream, and the pause after a break.
class RoadReconnectEnds : public RoadReconnectSteps {};

// The end of a stream the server keeps open past the close's waits, although
// it took the end block, without answering: from the client's side that
// cannot be told from a server that never got the end block, so the client
// ended after the waits makes the volume go again, within its tries: costly,
// never silent. (A server that answered first: ServerRefusal below.)
TEST_P(RoadReconnectEnds, AServerThatKeepsTheSessionOpenAfterTheEndBlockGetsTheStreamAgain) {
    ServiceStartup(false);
    serviceRunning_ = true;
    // The first stream held before its answer: after the end block, with the
    // image complete. The stream sent again is not held.
    testbed_.Hold("qmeupd", R"({"times": 1})");
    const DbBsiRow before = ReadStateRows().bsi;
    SetEvent(Globals().events.backup[kBackupStatic]);
    const DbBsiRow bsi = WaitForBackupAfter(before);
    testbed_.ReleaseHolds();
    ServiceShutdown(false, nullptr);
    serviceRunning_ = false;
    const std::string log = Log();

    ASSERT_EQ(bsi.state, ZQSDB_STATEBSI_COMPLETED) << bsi.errcode1 << "/" << bsi.errcode2 << "\n"
                                                   << log;
    EXPECT_EQ(CountOf(log, "tBSI: NetClose_Retry_"), 1u) << log;
    EXPECT_EQ(CountOf(log, ": Again_1: Sent_"), 1u) << log;
    EXPECT_EQ(CountOf(log, "Again_2"), 0u) << log;
    EXPECT_EQ(bsi.percent, 100u);
    // The held session's record is written once the server is let go.
    ASSERT_TRUE(WaitLong([&] { return CountOf(testbed_.CommandLog(), "\"image complete\"") == 2; }))
        << testbed_.CommandLog();
    EXPECT_EQ(CountOf(testbed_.CommandLog(), "\"qmeupd "), 2u) << testbed_.CommandLog();
    ExpectImageHoldsTheFiles();
}

// A cancel during the pause after a break ends the pause: the backup ends as
// cancelled at once, not when the pause would have run out.
TEST_P(RoadReconnectEnds, ACancelDuringThePauseAfterABreakEndsItAtOnce) {
    ServiceStartup(false);
    serviceRunning_ = true;
    testbed_.Control(R"({"drop": {"qmeupd": {"after_blocks": 2, "times": 1}}})");
    const DbBsiRow before = ReadStateRows().bsi;
    SetEvent(Globals().events.backup[kBackupStatic]);
    // The pause of 30 s of the machine's clock starts right after this line.
    ASSERT_TRUE(WaitLong([&] { return Log().find(": Again_1") != std::string::npos; }))
        << Log() << testbed_.CommandLog();
    const DWORD cancelled = GetTickCount();
    SetEvent(Globals().events.backup[kBackupCancel]);
    ASSERT_TRUE(WaitLong([&] { return Log().find("tBSI: Cancel Start") != std::string::npos; }))
        << Log();
    const DWORD taken = GetTickCount();
    const DbBsiRow bsi = WaitForBackupAfter(before);
    ServiceShutdown(false, nullptr);
    serviceRunning_ = false;
    const std::string log = Log();

    // Within a second of the machine's clock on an idle machine; half the
    // pause is the bound that a loaded one keeps too.
    EXPECT_LT(taken - cancelled, 15000u) << log;
    EXPECT_EQ(bsi.state, ZQSDB_STATEBSI_COMPLETED) << bsi.errcode1 << "/" << bsi.errcode2;
    EXPECT_EQ(bsi.bsitype, ZQSDB_STATEBSITYPE_CANCEL);
    // No stream after the break: the cancel came first.
    EXPECT_EQ(CountOf(testbed_.CommandLog(), "\"qmeupd "), 1u) << testbed_.CommandLog();
    EXPECT_EQ(CountOf(log, "NetHead_"), 0u) << log;
    EXPECT_NE(testbed_.CommandLog().find("live bsifl"), std::string::npos) << testbed_.CommandLog();
}

INSTANTIATE_TEST_SUITE_P(IdentityMode, RoadReconnectEnds, ::testing::Values(1));

// A slow server: it stops reading a session (a stream at its end block, an
// upload before its first byte) and keeps it open, longer than the close's
// waits, until the client ends it; what it had not read is lost with the
// session. A backup is recorded complete only when the server took the whole
// image: a stream whose client had to be ended goes again from its first
// block, within the volume's tries; an upload whose client had to be ended
// fails the backup. Identity mode: there the server sees the client's end.
class SlowServer : public RoadReconnectSteps {
protected:
    // The control file that holds `times` sessions of `command` ("qmeupd",
    // "mkimg") the slow server's way; 0: every one.
    static std::string HoldUntilTheClientEnds(const std::string& command, int times) {
        std::string rule = command == "mkimg" ? R"("after_bytes": 0)" : R"("at_end_block": true)";
        rule += R"(, "until_client_ends": true)";
        if (times != 0) {
            rule += R"(, "times": )" + std::to_string(times);
        }
        return R"({"hold": {")" + command + R"(": {)" + rule + "}}}";
    }

    // Writes a file of the machine's C: whole, and keeps it among the files the
    // image must hold.
    bool WriteVolumeFile(const std::string& name, const std::string& content) {
        files_[name] = content;
        return WriteMachineFile(u"C:\\" + std::u16string(name.begin(), name.end()), content);
    }

    // The server's records of the sessions it held until their client ended,
    // once it logged `count` of them (fewer after 5 minutes of real time).
    std::vector<std::string> ClientEndedRecords(size_t count) const {
        std::vector<std::string> records;
        WaitLong([&] {
            records.clear();
            std::stringstream log(testbed_.CommandLog());
            for (std::string line; std::getline(log, line);) {
                if (line.find("\"client ended\"") != std::string::npos) {
                    records.push_back(line);
                }
            }
            return records.size() >= count;
        });
        return records;
    }

    // The backup failed at its start, its table of contents not taken: the
    // server has no table and no stream, and was told.
    void ExpectTheBackupFailedAtItsTableOfContents(const DbBsiRow& bsi,
                                                   const std::string& log) const {
        ASSERT_EQ(bsi.state, ZQSDB_STATEBSI_ERROR) << log;
        EXPECT_EQ(bsi.errcode1, KVWERR_START_BSI_NETINIT);
        EXPECT_EQ(static_cast<UINT32>(bsi.errcode2), ZQNET_ERR_PLINK_EXIT_FAIL);
        EXPECT_EQ(CountOf(log, "tBSI: Start2_mkimg_toc - "), 1u) << log;
        const std::string commands = testbed_.CommandLog();
        EXPECT_EQ(CountOf(commands, "\"qmeupd "), 0u) << commands;
        EXPECT_FALSE(std::filesystem::exists(testbed_.state() + "/clients/pc01/files/toc.toc"));
        ExpectTheLastBackupReportedFailed(commands);
    }

    // The server heard "live bsifl" and never "live bsien" after the last
    // backup's start ("live bsion" or "live bsist").
    static void ExpectTheLastBackupReportedFailed(const std::string& commands) {
        size_t start = 0;
        for (const char* word : {"live bsion", "live bsist"}) {
            const size_t at = commands.rfind(word);
            if (at != std::string::npos && at > start) {
                start = at;
            }
        }
        EXPECT_NE(commands.find("live bsifl", start), std::string::npos) << commands;
        EXPECT_EQ(commands.find("live bsien", start), std::string::npos) << commands;
    }
};

// Every stream held: the volume goes again until its tries are used up, and
// the backup ends in error; the server never took an image, and was told so.
TEST_P(SlowServer, AStreamHeldAtItsEndEveryTimeEndsTheBackupInErrorAfterItsTries) {
    ServiceStartup(false);
    serviceRunning_ = true;
    testbed_.Control(HoldUntilTheClientEnds("qmeupd", 0));
    const DbBsiRow bsi = RunBackup(false);
    ServiceShutdown(false, nullptr);
    serviceRunning_ = false;
    const std::string log = Log();

    ASSERT_EQ(bsi.state, ZQSDB_STATEBSI_ERROR) << log;
    EXPECT_EQ(bsi.errcode1, KVWERR_INPROG_BSI_NET);
    EXPECT_EQ(static_cast<UINT32>(bsi.errcode2), ZQNET_ERR_PLINK_EXIT_FAIL);
    const std::vector<std::string> held = ClientEndedRecords(10);
    ASSERT_EQ(held.size(), 10u) << testbed_.CommandLog();
    // Each stream went whole from the first block.
    for (const std::string& record : held) {
        EXPECT_EQ(JsonText(record, "blocks"), JsonText(held.front(), "blocks")) << record;
    }
    EXPECT_EQ(CountOf(log, "tBSI: NetClose_Retry_"), 9u) << log;
    EXPECT_EQ(CountOf(log, ": Again_9: Sent_"), 1u) << log;
    EXPECT_EQ(CountOf(log, "Again_10"), 0u) << log;
    const std::string commands = testbed_.CommandLog();
    EXPECT_EQ(CountOf(commands, "\"image complete\""), 0u) << commands;
    EXPECT_EQ(ServerImage(), "") << "the server has an image";
    ExpectTheLastBackupReportedFailed(commands);
}

// The first stream held: the stream sent again completes the image, which
// equals the volume.
TEST_P(SlowServer, AStreamHeldAtItsEndOnceIsSentAgainAndTheImageIsWhole) {
    ServiceStartup(false);
    serviceRunning_ = true;
    testbed_.Control(HoldUntilTheClientEnds("qmeupd", 1));
    const DbBsiRow bsi = RunBackup(false);
    ServiceShutdown(false, nullptr);
    serviceRunning_ = false;
    const std::string log = Log();

    ASSERT_EQ(bsi.state, ZQSDB_STATEBSI_COMPLETED) << bsi.errcode1 << "/" << bsi.errcode2 << "\n"
                                                   << log;
    EXPECT_EQ(bsi.percent, 100u);
    EXPECT_EQ(ClientEndedRecords(1).size(), 1u) << testbed_.CommandLog();
    EXPECT_EQ(CountOf(log, "tBSI: NetClose_Retry_"), 1u) << log;
    EXPECT_EQ(CountOf(log, ": Again_1: Sent_"), 1u) << log;
    EXPECT_EQ(CountOf(log, "Again_2"), 0u) << log;
    EXPECT_EQ(CountOf(testbed_.CommandLog(), "\"image complete\""), 1u) << testbed_.CommandLog();
    ExpectImageEqualsTheVolume({});
    ExpectImageHoldsTheFiles();
}

// The backup's first upload (its table of contents) held: the backup fails at
// its start, as for any upload the server refused, and the server is told.
TEST_P(SlowServer, AnUploadHeldOnceIsNotReportedSent) {
    ServiceStartup(false);
    serviceRunning_ = true;
    testbed_.Control(HoldUntilTheClientEnds("mkimg", 1));
    const DbBsiRow bsi = RunBackup(false);
    ServiceShutdown(false, nullptr);
    serviceRunning_ = false;
    const std::string log = Log();

    ASSERT_NO_FATAL_FAILURE(ExpectTheBackupFailedAtItsTableOfContents(bsi, log));
    const std::vector<std::string> held = ClientEndedRecords(1);
    ASSERT_EQ(held.size(), 1u) << testbed_.CommandLog();
    EXPECT_NE(held.front().find("mkimg pc01 toc.toc "), std::string::npos) << held.front();
}

// A protection backup held once after a one-time backup, with a file written
// between the two; then a round of changes and two syncs: the syncs change
// the protection backup's image, and the server's image lists the volume's
// files with their bytes.
TEST_P(SlowServer, AProtectionBackupHeldOnceThenTwoSyncsLeaveTheVolumeFileByFile) {
    ServiceStartup(false);
    serviceRunning_ = true;
    DbBsiRow bsi = RunBackup(false);
    ASSERT_EQ(bsi.state, ZQSDB_STATEBSI_COMPLETED) << bsi.errcode1 << "/" << bsi.errcode2;
    ASSERT_TRUE(WriteVolumeFile("between.bin", RandomBytes(300000, 41)));
    testbed_.Control(HoldUntilTheClientEnds("qmeupd", 1));
    bsi = RunBackup(true);
    ASSERT_EQ(bsi.state, ZQSDB_STATEBSI_COMPLETED) << bsi.errcode1 << "/" << bsi.errcode2 << "\n"
                                                   << Log();
    EXPECT_EQ(ClientEndedRecords(1).size(), 1u) << testbed_.CommandLog();
    ASSERT_TRUE(WaitLong([&] { return ReadCib().state == ZQSDB_STATECIB_ACT; })) << Log();

    ASSERT_TRUE(WriteVolumeFile("after.bin", RandomBytes(150000, 42)));
    ASSERT_TRUE(WriteVolumeFile("file4.bin", RandomBytes(20000, 43)));
    ASSERT_TRUE(DeleteFileW(u"C:\\file8.bin"));
    files_.erase("file8.bin");
    DbCibRow cib{};
    ASSERT_TRUE(WaitForSyncAfter(MachineNowSec(), &cib)) << Log();
    EXPECT_EQ(cib.errcode1, 0u) << cib.errcode2;
    ASSERT_TRUE(WaitForSyncAfter(cib.lastsyncsec, &cib)) << Log();
    EXPECT_EQ(cib.errcode1, 0u) << cib.errcode2;
    ServiceShutdown(false, nullptr);
    serviceRunning_ = false;

    EXPECT_EQ(CountOf(Log(), "tBSI: NetClose_Retry_"), 1u) << Log();
    ExpectImageHoldsTheFiles();
    const std::string volume = machine_.Root() + "/volume-now.img";
    road::CopyVolume(machine_.Root() + "/disks/c.img", volume);
    EXPECT_EQ(road::RootNames(ServerImage()), road::RootNames(volume));
}

INSTANTIATE_TEST_SUITE_P(IdentityMode, SlowServer, ::testing::Values(1));

// A server that refuses only in its answer: it reads the whole upload or
// stream, answers "FAIL nospace" and ends the session with status 0, so that
// neither the raw port nor the SSH client's exit tells the client. The
// refusal counts: a full stream goes again whole (the server keeps nothing of
// a refused one), a table of contents ends the backup at its start, a sync
// fails and leaves its blocks to the next. A server that answered "OK" and
// then keeps the session open has the stream.
class ServerRefusal : public SlowServer {
protected:
    // The blocks (0-based) the first full stream whose record holds `outcome`
    // carried, by the server's record of it.
    static std::set<UINT64> BlocksOfTheFullStream(const std::string& commands,
                                                  const std::string& outcome) {
        std::stringstream log(commands);
        for (std::string line; std::getline(log, line);) {
            if (line.find("\"qmeupd ") != std::string::npos &&
                line.find(outcome) != std::string::npos) {
                std::set<UINT64> blocks;
                for (UINT64 number : road::NumbersOfRanges(JsonText(line, "blocks"))) {
                    blocks.insert(number - 1);  // the wire numbers blocks from 1
                }
                return blocks;
            }
        }
        return {};
    }

    // The blocks (0-based) of the volume that hold a used cluster, by the
    // volume's own bitmap.
    std::set<UINT64> UsedBlocksOfTheVolume() const {
        const std::string path = machine_.Root() + "/volume-now.img";
        road::CopyVolume(machine_.Root() + "/disks/c.img", path);
        const std::string volume = ReadWhole(path);
        const road::ImageClusters clusters(
            volume, RunShell("ntfscat -i 6 " + ShellQuoted(path) + " 2>/dev/null"));
        std::set<UINT64> used;
        for (UINT64 block = 0; block * kBlockBytes < volume.size(); ++block) {
            if (clusters.BlockUsed(block)) {
                used.insert(block);
            }
        }
        return used;
    }

    // The used blocks a stream did not carry, and those it carried beyond
    // them, as text; empty when it carried the used blocks exactly.
    static std::string StreamAgainstUsedBlocks(const std::set<UINT64>& carried,
                                               const std::set<UINT64>& used) {
        std::string missing;
        std::string beyond;
        for (UINT64 block : used) {
            missing += carried.count(block) == 0 ? std::to_string(block) + " " : "";
        }
        for (UINT64 block : carried) {
            beyond += used.count(block) == 0 ? std::to_string(block) + " " : "";
        }
        return missing.empty() && beyond.empty()
                   ? std::string()
                   : "not carried: " + missing + "; carried beyond the used ones: " + beyond;
    }

    // The control file that has the server refuse the first session of
    // `command` in its answer once it has read all of it.
    static std::string RefuseOnceAtTheEnd(const std::string& command) {
        return R"({"fail": {")" + command +
               R"(": {"status": 0, "text": "FAIL nospace", "at_end": true, "times": 1}}})";
    }

    static constexpr const char* kRefusalLine =
        "NET: SSH session failed - server answered: FAIL nospace";
};

TEST_P(ServerRefusal, AFullStreamRefusedOnceIsSentAgainAndTheImageEqualsTheVolume) {
    ServiceStartup(false);
    serviceRunning_ = true;
    testbed_.Control(RefuseOnceAtTheEnd("qmeupd"));
    const DbBsiRow bsi = RunBackup(false);
    ServiceShutdown(false, nullptr);
    serviceRunning_ = false;
    const std::string log = Log();
    const std::string commands = testbed_.CommandLog();

    ASSERT_EQ(bsi.state, ZQSDB_STATEBSI_COMPLETED) << bsi.errcode1 << "/" << bsi.errcode2 << "\n"
                                                   << log;
    EXPECT_EQ(bsi.percent, 100u);
    EXPECT_EQ(CountOf(commands, "\"refused at end\""), 1u) << commands;
    EXPECT_EQ(CountOf(commands, "\"image complete\""), 1u) << commands;
    EXPECT_EQ(CountOf(log, kRefusalLine), 1u) << log;
    EXPECT_EQ(CountOf(log, "tBSI: NetClose_Retry_"), 1u) << log;
    EXPECT_EQ(CountOf(log, ": Again_1: Sent_"), 1u) << log;
    EXPECT_EQ(CountOf(log, "Again_2"), 0u) << log;
    // Both streams carried every used block of the volume: the image, which
    // the server builds from the second stream alone, holds it whole.
    const std::set<UINT64> used = UsedBlocksOfTheVolume();
    EXPECT_GT(used.size(), 20u);
    EXPECT_EQ(StreamAgainstUsedBlocks(BlocksOfTheFullStream(commands, "\"refused at end\""), used),
              "")
        << commands;
    EXPECT_EQ(StreamAgainstUsedBlocks(BlocksOfTheFullStream(commands, "\"image complete\""), used),
              "")
        << commands;
    ExpectImageEqualsTheVolume({});
    ExpectImageHoldsTheFiles();
}

TEST_P(ServerRefusal, ATableOfContentsRefusedOnceEndsTheBackupAtItsStart) {
    ServiceStartup(false);
    serviceRunning_ = true;
    testbed_.Control(RefuseOnceAtTheEnd("mkimg"));
    const DbBsiRow bsi = RunBackup(false);
    ServiceShutdown(false, nullptr);
    serviceRunning_ = false;
    const std::string log = Log();
    const std::string commands = testbed_.CommandLog();

    ASSERT_NO_FATAL_FAILURE(ExpectTheBackupFailedAtItsTableOfContents(bsi, log));
    EXPECT_EQ(CountOf(log, kRefusalLine), 1u) << log;
    EXPECT_NE(commands.find("mkimg pc01 toc.toc "), std::string::npos) << commands;
    EXPECT_EQ(CountOf(commands, "\"refused at end\""), 1u) << commands;
}

// Files written while protection is paused, then the first sync refused: it
// fails with its blocks still owed, the next sync carries them, and the
// server's image lists the volume's files with their bytes.
TEST_P(ServerRefusal, ASyncRefusedOnceLeavesItsBlocksToTheNextSync) {
    ServiceStartup(false);
    serviceRunning_ = true;
    DbBsiRow bsi = RunBackup(true);
    ASSERT_EQ(bsi.state, ZQSDB_STATEBSI_COMPLETED) << bsi.errcode1 << "/" << bsi.errcode2 << "\n"
                                                   << Log();
    ASSERT_TRUE(WaitLong([&] { return ReadCib().state == ZQSDB_STATECIB_ACT; })) << Log();
    SetPrivate(KVW_CIB_PAUSE, u"Y");
    ASSERT_TRUE(WriteVolumeFile("refused.bin", RandomBytes(300000, 51)));
    ASSERT_TRUE(WriteVolumeFile("file4.bin", RandomBytes(20000, 52)));
    ASSERT_TRUE(DeleteFileW(u"C:\\file8.bin"));
    files_.erase("file8.bin");
    testbed_.Control(RefuseOnceAtTheEnd("qmeupdc"));
    SetPrivate(KVW_CIB_PAUSE, nullptr);
    DbCibRow cib{};
    ASSERT_TRUE(WaitForSyncAfter(MachineNowSec(), &cib)) << Log();
    EXPECT_EQ(cib.errcode1, KVWERR_SOFT_CIB_NET) << cib.errcode2 << "\n" << Log();
    EXPECT_EQ(static_cast<UINT32>(cib.errcode2), ZQNET_ERR_PLINK_EXIT_FAIL);
    ASSERT_TRUE(WaitForSyncAfter(cib.lastsyncsec, &cib)) << Log();
    EXPECT_EQ(cib.errcode1, 0u) << cib.errcode2 << "\n" << Log();
    ServiceShutdown(false, nullptr);
    serviceRunning_ = false;
    const std::string log = Log();
    const std::string commands = testbed_.CommandLog();

    EXPECT_EQ(CountOf(log, kRefusalLine), 1u) << log;
    EXPECT_EQ(CountOf(commands, "\"refused at end\""), 1u) << commands;
    // The refused sync was never ended with "ciben": the next one was.
    const size_t refused = commands.find("\"refused at end\"");
    ASSERT_NE(refused, std::string::npos) << commands;
    const std::string after = commands.substr(commands.find('\n', refused) + 1);
    const size_t nextSync = after.find("\"qmeupdc ");
    ASSERT_NE(nextSync, std::string::npos) << commands;
    EXPECT_EQ(after.substr(0, nextSync).find("live ciben"), std::string::npos) << commands;
    EXPECT_NE(after.find("live ciben", nextSync), std::string::npos) << commands;
    ExpectImageHoldsTheFiles();
    const std::string volume = machine_.Root() + "/volume-now.img";
    road::CopyVolume(machine_.Root() + "/disks/c.img", volume);
    EXPECT_EQ(road::RootNames(ServerImage()), road::RootNames(volume));
}

TEST_P(ServerRefusal, AServerThatAnsweredOkAndKeepsTheSessionOpenGetsTheStreamOnce) {
    ServiceStartup(false);
    serviceRunning_ = true;
    testbed_.Hold("qmeupd", R"({"after_answer": true, "until_client_ends": true, "times": 1})");
    const DbBsiRow bsi = RunBackup(false);
    // The raw port cannot tell that the client ended: its hold lasts until now.
    testbed_.ReleaseHolds();
    ServiceShutdown(false, nullptr);
    serviceRunning_ = false;
    const std::string log = Log();

    ASSERT_EQ(bsi.state, ZQSDB_STATEBSI_COMPLETED) << bsi.errcode1 << "/" << bsi.errcode2 << "\n"
                                                   << log;
    EXPECT_EQ(bsi.percent, 100u);
    EXPECT_EQ(testbed_.HoldsStarted(), 1) << testbed_.CommandLog();
    EXPECT_EQ(CountOf(log, "NetClose_"), 0u) << log;
    EXPECT_EQ(CountOf(log, "Again_"), 0u) << log;
    EXPECT_EQ(CountOf(log, "SSH session failed"), 0u) << log;
    // The held session's record is written once its hold ended.
    ASSERT_TRUE(WaitLong([&] { return CountOf(testbed_.CommandLog(), "\"qmeupd ") == 1; }))
        << testbed_.CommandLog();
    EXPECT_EQ(CountOf(testbed_.CommandLog(), "\"image complete\""), 1u) << testbed_.CommandLog();
    ExpectImageEqualsTheVolume({});
    ExpectImageHoldsTheFiles();
}

INSTANTIATE_TEST_SUITE_P(BothModes, ServerRefusal, ::testing::Values(1, 0));

}  // namespace
}  // namespace kvws
