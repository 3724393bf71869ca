// Taking and releasing shadow copies against the helper stand-in on a temporary
// machine that reports Windows 6.1 under WOW64 (so Glimr64.exe serves it). Its
// clock runs at the real rate: a helper that ignores the release is ended after
// the minute the release gives it.
#include "shadow_machine.h"

#include <kv/snap_data_file.h>
#include <kv/snap_stop_event.h>
#include <win32/windows.h>
#include <win32/wtext.h>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <chrono>
#include <thread>

namespace {

using shadowtest::ExchangeFile;
using shadowtest::HelperCommandLine;
using shadowtest::NewRecord;
using shadowtest::SetHelperFaults;

// Starts one machine for the whole test program, before the first test and after none, and stops
// it after the last test. It uses the default options: Windows 6.1, WOW64 and a real-rate clock.
class ShadowMachine : public ::testing::Environment {
public:
    void SetUp() override { shadowtest::StartMachine(shadowtest::MachineOptions{}); }
    void TearDown() override { shadowtest::StopMachine(); }
};
// gtest takes ownership of the environment and calls its SetUp before any test runs.
const auto* const kMachine = ::testing::AddGlobalTestEnvironment(new ShadowMachine);

// Opens the named event with only SYNCHRONIZE access and closes it at once, so the check does not
// keep the event alive.
bool EventExists() {
    HANDLE event = OpenEventW(SYNCHRONIZE, FALSE, KV_SNAP_EVENT_NAME);
    if (event == nullptr) {
        return false;
    }
    CloseHandle(event);
    return true;
}

// A helper that was ended lets go of the event once the machine host has seen
// it go, which follows the end of the process by a moment.
bool EventGoneSoon() {
    // 500 rounds of 10 ms give the host about five seconds to notice the helper has ended.
    for (int round = 0; round < 500; ++round) {
        if (!EventExists()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// All four handle slots must be empty, including Reserved3. ExpectHandles checks only the other
// three.
void ExpectNoHandles(const VSSparams& params) {
    EXPECT_EQ(ZQVSS_NO_HANDLE, +params.HelperEvent);
    EXPECT_EQ(ZQVSS_NO_HANDLE, +params.HelperProcess);
    EXPECT_EQ(ZQVSS_NO_HANDLE, +params.HelperThread);
    EXPECT_EQ(ZQVSS_NO_HANDLE, +params.Reserved3);
}

void ExpectHandles(const VSSparams& params) {
    EXPECT_NE(ZQVSS_NO_HANDLE, +params.HelperEvent);
    EXPECT_NE(ZQVSS_NO_HANDLE, +params.HelperProcess);
    EXPECT_NE(ZQVSS_NO_HANDLE, +params.HelperThread);
}

// After each test, clears the fault instructions and requires the named event to be gone. This way
// a helper left running by one test cannot answer the next test's start.
class ShadowHelperTest : public ::testing::Test {
protected:
    void TearDown() override {
        SetHelperFaults("");
        EXPECT_TRUE(EventGoneSoon()) << "a helper was left running";
    }
};

// Runs a full start and stop with two volumes. The invented answer gives the second volume the
// device ending in Copy2. The exchange file still exists between start and stop, and stop sets
// Status to the helper's exit code.
TEST_F(ShadowHelperTest, TakesAndReleasesASet) {
    SetHelperFaults("invented-snapshots record-start");
    auto params = NewRecord({u"C:", u"D:"});
    ASSERT_EQ(0u, ZQVSS_vss_start(params.get()));
    EXPECT_EQ(0u, +params->Status);
    EXPECT_EQ(2u, +params->SnapCount);
    EXPECT_EQ(u'C', params->Snaps[0].VolumeName[0]);
    EXPECT_EQ(u'D', params->Snaps[1].VolumeName[0]);
    EXPECT_EQ(std::u16string(u"\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy2"),
              std::u16string(params->Snaps[1].DevicePath));
    ExpectHandles(*params);
    EXPECT_TRUE(std::filesystem::exists(ExchangeFile()));

    EXPECT_EQ(0u, ZQVSS_vss_stop(params.get()));
    EXPECT_EQ(0u, +params->Status);  // the helper's exit code
    ExpectNoHandles(*params);
}

// The bytes the helper read must be the zero image with only VolumeCount and the two volume texts
// set; Verbose 0 keeps byte 0 zero. This matches the layout checked directly in the record tests.
// The exchange file must be a regular file readable and writable by its owner only (0600).
TEST_F(ShadowHelperTest, RequestFileIsByteExactAndOwnerOnly) {
    SetHelperFaults("invented-snapshots record-start");
    auto params = NewRecord({u"C:", u"D:"});
    params->Verbose = 0;
    ASSERT_EQ(0u, ZQVSS_vss_start(params.get()));

    std::string request = shadowtest::HelperRequestBytes();
    ASSERT_EQ(133140u, request.size());
    std::string expected(133140, '\0');
    expected[12] = 2;
    std::memcpy(&expected[20], "C\0:\0", 4);
    std::memcpy(&expected[5140], "D\0:\0", 4);
    EXPECT_TRUE(request == expected);

    struct stat info {};
    ASSERT_EQ(0, lstat(ExchangeFile().c_str(), &info));
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_EQ(0600u, info.st_mode & 0777u);
    EXPECT_EQ(0u, ZQVSS_vss_stop(params.get()));
}

// A link planted at the exchange path is replaced by a regular file. The file it pointed to still
// reads "keep".
TEST_F(ShadowHelperTest, LinkAtTheExchangeFileIsRemovedNotFollowed) {
    std::string exchange = ExchangeFile();
    std::filesystem::create_directories(std::filesystem::path(exchange).parent_path());
    std::string victim = shadowtest::MachineRoot() + "/victim";
    std::ofstream(victim) << "keep";
    std::filesystem::remove(exchange);
    std::filesystem::create_symlink(victim, exchange);

    SetHelperFaults("invented-snapshots");
    auto params = NewRecord({u"C:"});
    ASSERT_EQ(0u, ZQVSS_vss_start(params.get()));
    EXPECT_FALSE(std::filesystem::is_symlink(exchange));
    std::ifstream kept(victim);
    std::string text;
    kept >> text;
    EXPECT_EQ("keep", text);
    EXPECT_EQ(0u, ZQVSS_vss_stop(params.get()));
}

// A non-empty folder at the exchange path cannot be deleted, so the start fails before any helper
// runs, as the empty command line shows. remove_all clears the folder for later tests.
TEST_F(ShadowHelperTest, LeftOverThatCannotBeDeletedFailsTheStart) {
    std::string exchange = ExchangeFile();
    std::filesystem::remove(exchange);
    std::filesystem::create_directories(std::filesystem::path(exchange) / "in-the-way");
    SetHelperFaults("invented-snapshots record-start");
    auto params = NewRecord({u"C:"});
    EXPECT_EQ(ZQVSS_CREATE_WDATAFILE64_FAIL, ZQVSS_vss_start(params.get()));
    EXPECT_EQ(ZQVSS_CREATE_WDATAFILE64_FAIL, +params->Status);
    ExpectNoHandles(*params);
    EXPECT_EQ("", HelperCommandLine());
    std::filesystem::remove_all(exchange);
}

// Only NoAsrBcd 1 adds -noasrbcd; 0 and 2 give the same line. The program is named without a
// folder, and it is Glimr64.exe because the machine reports 6.1 under WOW64.
TEST_F(ShadowHelperTest, CommandLineNamesTheHelperBare) {
    struct Case {
        UINT32 noAsrBcd;
        const char* commandLine;
    } cases[] = {{1, "Glimr64.exe -noasrbcd -vs"}, {2, "Glimr64.exe -vs"}, {0, "Glimr64.exe -vs"}};
    for (const Case& c : cases) {
        SetHelperFaults("invented-snapshots record-start");
        auto params = NewRecord({u"C:"});
        params->NoAsrBcd = c.noAsrBcd;
        ASSERT_EQ(0u, ZQVSS_vss_start(params.get()));
        EXPECT_EQ(c.commandLine, HelperCommandLine()) << c.noAsrBcd;
        EXPECT_EQ(0u, ZQVSS_vss_stop(params.get()));
    }
}

// An inheritable handle open during the start must not show up among the helper's descriptors. The
// non-empty list confirms that the helper did record its descriptors.
TEST_F(ShadowHelperTest, HelperInheritsNoHandle) {
    std::string marker = shadowtest::MachineRoot() + "/inheritable-marker";
    std::u16string markerPath = kv::ToUtf16(marker);
    SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
    HANDLE file = CreateFileW(markerPath.c_str(), GENERIC_WRITE, 0, &inheritable, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, file);
    SetHelperFaults("invented-snapshots record-start");
    auto params = NewRecord({u"C:"});
    ASSERT_EQ(0u, ZQVSS_vss_start(params.get()));
    std::string descriptors = shadowtest::HelperDescriptors();
    EXPECT_FALSE(descriptors.empty());
    EXPECT_EQ(std::string::npos, descriptors.find(marker)) << descriptors;
    EXPECT_EQ(0u, ZQVSS_vss_stop(params.get()));
    CloseHandle(file);
}

// With System32 renamed, process creation fails and verbose mode prints exactly one line. The
// exchange file written before the attempt is not left behind.
TEST_F(ShadowHelperTest, HelperNotInstalled) {
    // The helpers are installed in the machine's System32 only: moved away, the
    // start finds none.
    const std::filesystem::path system32 =
        std::filesystem::path(shadowtest::MachineRoot()) / "Windows" / "System32";
    const std::filesystem::path away = system32.parent_path() / "System32.away";
    std::filesystem::rename(system32, away);
    auto params = NewRecord({u"C:"});
    params->Verbose = 1;
    testing::internal::CaptureStdout();
    UINT32 result = ZQVSS_vss_start(params.get());
    std::string out = testing::internal::GetCapturedStdout();
    // Renamed back before any check, so later tests find the helpers whatever this test's outcome.
    std::filesystem::rename(away, system32);

    EXPECT_EQ(ZQVSS_CREATE_PROCESS64_FAIL, result);
    EXPECT_EQ(ZQVSS_CREATE_PROCESS64_FAIL, +params->Status);
    EXPECT_EQ("\nKVSHADOW_DLL: CreateProcess failed (2).\n", out);
    ExpectNoHandles(*params);
    EXPECT_FALSE(std::filesystem::exists(ExchangeFile()));
}

// A short answer fails the start with READ_DATAFILE64_FAIL. The helper is ended, so TearDown sees
// the event gone, and the exchange file is removed.
TEST_F(ShadowHelperTest, ShortAnswerEndsTheHelper) {
    SetHelperFaults("invented-snapshots short-answer");
    auto params = NewRecord({u"C:"});
    EXPECT_EQ(ZQVSS_READ_DATAFILE64_FAIL, ZQVSS_vss_start(params.get()));
    EXPECT_EQ(ZQVSS_READ_DATAFILE64_FAIL, +params->Status);
    ExpectNoHandles(*params);
    EXPECT_FALSE(std::filesystem::exists(ExchangeFile()));
}

// A record whose event slot is already set is refused before any helper starts, and the slot keeps
// its value 8.
TEST_F(ShadowHelperTest, RecordInUseIsRefused) {
    SetHelperFaults("invented-snapshots record-start");
    auto params = NewRecord({u"C:"});
    params->HelperEvent = 8;
    EXPECT_EQ(ZQVSS_ERR_EVENT_HANDLE, ZQVSS_vss_start(params.get()));
    EXPECT_EQ(ZQVSS_ERR_EVENT_HANDLE, +params->Status);
    EXPECT_EQ(8u, +params->HelperEvent);
    EXPECT_EQ("", HelperCommandLine());
}

// A helper that exits without signalling gets the same ZQVSS_WAIT_PROCESS_TIMEOUT as one that was
// ended, and no handles or exchange file remain.
TEST_F(ShadowHelperTest, HelperThatExitsAtOnce) {
    SetHelperFaults("exit-without-signal");
    auto params = NewRecord({u"C:"});
    EXPECT_EQ(ZQVSS_WAIT_PROCESS_TIMEOUT, ZQVSS_vss_start(params.get()));
    EXPECT_EQ(ZQVSS_WAIT_PROCESS_TIMEOUT, +params->Status);
    ExpectNoHandles(*params);
    EXPECT_FALSE(std::filesystem::exists(ExchangeFile()));
}

// The helper reports failure, yet it keeps waiting and the record keeps its handles, so a stop is
// still needed to release it. The start copies the HResult and takes no snapshots.
TEST_F(ShadowHelperTest, HelperFailureStillNeedsAStop) {
    SetHelperFaults("result=50058 hresult=0x80042301");
    auto params = NewRecord({u"C:", u"D:"});
    EXPECT_EQ(ZQVSS_ERR_DO_SNAP_FAIL, ZQVSS_vss_start(params.get()));
    EXPECT_EQ(ZQVSS_ERR_DO_SNAP_FAIL, +params->Status);
    EXPECT_EQ(0x80042301u, +params->HelperHResult);
    EXPECT_EQ(0u, +params->SnapCount);
    ExpectHandles(*params);
    EXPECT_TRUE(EventExists());  // the helper still waits

    EXPECT_EQ(0u, ZQVSS_vss_stop(params.get()));
    ExpectNoHandles(*params);
}

// A failed flush is reported through the same failure code with a nonzero HResult. The stop still
// succeeds.
TEST_F(ShadowHelperTest, FailedFlushIsReported) {
    SetHelperFaults("fail-flush");
    auto params = NewRecord({u"C:"});
    EXPECT_EQ(ZQVSS_ERR_DO_SNAP_FAIL, ZQVSS_vss_start(params.get()));
    EXPECT_NE(0u, +params->HelperHResult);
    EXPECT_EQ(0u, ZQVSS_vss_stop(params.get()));
}

// The helper ignores the release. The stop waits out the minute it gives, then reports
// ZQVSS_WAIT_PROCESS_TIMEOUT and empties all handle slots.
TEST_F(ShadowHelperTest, HelperThatIgnoresTheStopIsEnded) {
    SetHelperFaults("invented-snapshots hang-on-release");
    auto params = NewRecord({u"C:"});
    ASSERT_EQ(0u, ZQVSS_vss_start(params.get()));
    EXPECT_EQ(ZQVSS_WAIT_PROCESS_TIMEOUT, ZQVSS_vss_stop(params.get()));
    EXPECT_EQ(ZQVSS_WAIT_PROCESS_TIMEOUT, +params->Status);
    ExpectNoHandles(*params);
}

// The process that takes the shadow copies stops while its helper hangs alive
// without an answer: the start ends the helper and fails as for a helper that
// ended (the start would wait 30 minutes of machine time).
TEST_F(ShadowHelperTest, HelperHangEndsWhenTheProcessStops) {
    // Names this process's stop event from its id. The unique_ptr closes the event at scope end,
    // even after a failed ASSERT.
    WCHAR name[KV_SNAP_STOP_EVENT_CHARS] = {};
    KvFormatW(name, KV_SNAP_STOP_EVENT_CHARS, KV_SNAP_STOP_EVENT_FORMAT,
              static_cast<UINT32>(GetCurrentProcessId()));
    std::unique_ptr<void, BOOL (*)(HANDLE)> stop(CreateEventW(nullptr, TRUE, FALSE, name),
                                                 CloseHandle);
    ASSERT_NE(nullptr, stop.get());
    SetHelperFaults("hang-at-start");
    auto params = NewRecord({u"C:"});
    // Inside the lambda, BackgroundStart is destroyed (joined) before the checks below it run. The
    // hanging id is read before the event is signalled, so the test knows which process must end.
    const unsigned helper = [&] {
        shadowtest::BackgroundStart start(params.get());
        const unsigned hanging = shadowtest::HangingHelperSoon();
        SetEvent(stop.get());
        // If the start ignores the stop event, ReturnsWithin kills the helper after 60 seconds.
        // The test then fails but still finishes.
        EXPECT_TRUE(start.ReturnsWithin(std::chrono::seconds(60))) << "the start waited on";
        EXPECT_EQ(ZQVSS_WAIT_PROCESS_TIMEOUT, start.Result());
        return hanging;
    }();
    ASSERT_NE(0u, helper) << "the helper never hung";
    EXPECT_EQ(ZQVSS_WAIT_PROCESS_TIMEOUT, +params->Status);
    ExpectNoHandles(*params);
    EXPECT_FALSE(std::filesystem::exists(ExchangeFile()));
    EXPECT_TRUE(shadowtest::ProcessEndsSoon(helper)) << "the helper still runs";
}

// On a fresh record the stop refuses with ZQVSS_ERR_EVENT_HANDLE but leaves Status at 0. Unlike
// the start's refusals, this one is not stored in the record.
TEST_F(ShadowHelperTest, StopOnAFreshRecord) {
    auto params = NewRecord({u"C:"});
    EXPECT_EQ(ZQVSS_ERR_EVENT_HANDLE, ZQVSS_vss_stop(params.get()));
    EXPECT_EQ(0u, +params->Status);
    ExpectNoHandles(*params);
}

// Six volumes are asked for. An answer count of 4 is taken as given, and 30 is cut to the record's
// 26 slots; device paths past the count must be empty.
TEST_F(ShadowHelperTest, AnswerCountsAreTakenAsFarAsTheRecordHolds) {
    struct Case {
        const char* faults;
        UINT32 snapCount;
    } cases[] = {{"invented-snapshots answer-count=4", 4},
                 {"invented-snapshots answer-count=30", 26}};
    for (const Case& c : cases) {
        SetHelperFaults(c.faults);
        auto params = NewRecord({u"C:", u"D:", u"E:", u"F:", u"G:", u"H:"});
        ASSERT_EQ(0u, ZQVSS_vss_start(params.get())) << c.faults;
        EXPECT_EQ(c.snapCount, +params->SnapCount) << c.faults;
        for (UINT32 i = c.snapCount; i < ZQVSS_MAX_VOLUMES; ++i) {
            EXPECT_EQ(0u, KvWcsLen(params->Snaps[i].DevicePath)) << i;
        }
        EXPECT_EQ(0u, ZQVSS_vss_stop(params.get()));
    }
}

// A count of 27 is refused with ZQVSS_CREATE_DRIVELIST_FAIL before any helper starts or any handle
// is made.
TEST_F(ShadowHelperTest, TooManyVolumesAreRefusedBeforeAnythingStarts) {
    SetHelperFaults("invented-snapshots record-start");
    auto params = NewRecord({u"C:"});
    params->VolumeCount = 27;
    EXPECT_EQ(ZQVSS_CREATE_DRIVELIST_FAIL, ZQVSS_vss_start(params.get()));
    EXPECT_EQ(ZQVSS_CREATE_DRIVELIST_FAIL, +params->Status);
    EXPECT_EQ("", HelperCommandLine());
    ExpectNoHandles(*params);
}

// A helper left by a killed service still waits on the event: the next start
// lets it go first, and never shares a signal with it.
TEST_F(ShadowHelperTest, LeftOverHelperIsReleasedBeforeANewStart) {
    // The test plays a leftover helper by holding the named event and waiting on it. The join
    // returns only if the start signals that event before making its own, and the start must still
    // succeed.
    HANDLE stale = CreateEventW(nullptr, FALSE, FALSE, KV_SNAP_EVENT_NAME);
    ASSERT_NE(nullptr, stale);
    std::thread oldHelper([stale] {
        WaitForSingleObject(stale, INFINITE);
        CloseHandle(stale);
    });
    SetHelperFaults("invented-snapshots");
    auto params = NewRecord({u"C:"});
    EXPECT_EQ(0u, ZQVSS_vss_start(params.get()));
    oldHelper.join();
    EXPECT_EQ(0u, ZQVSS_vss_stop(params.get()));
}

// Nobody waits on this handle or closes it, so the event survives the start's release. The start
// then refuses with ZQVSS_CREATE_EVENT64_FAIL1, without running a helper.
TEST_F(ShadowHelperTest, EventThatPersistsFailsTheStart) {
    HANDLE stale = CreateEventW(nullptr, FALSE, FALSE, KV_SNAP_EVENT_NAME);
    ASSERT_NE(nullptr, stale);
    SetHelperFaults("invented-snapshots record-start");
    auto params = NewRecord({u"C:"});
    EXPECT_EQ(ZQVSS_CREATE_EVENT64_FAIL1, ZQVSS_vss_start(params.get()));
    EXPECT_EQ(ZQVSS_CREATE_EVENT64_FAIL1, +params->Status);
    EXPECT_EQ("", HelperCommandLine());
    ExpectNoHandles(*params);
    CloseHandle(stale);
}

// Each search starts after the previous match, so the six messages must appear in this order.
// Other output may fall between them.
TEST_F(ShadowHelperTest, VerboseRunWritesItsMessagesInOrder) {
    SetHelperFaults("invented-snapshots");
    auto params = NewRecord({u"C:"});
    params->Verbose = 1;
    testing::internal::CaptureStdout();
    EXPECT_EQ(0u, ZQVSS_vss_start(params.get()));
    EXPECT_EQ(0u, ZQVSS_vss_stop(params.get()));
    std::string out = testing::internal::GetCapturedStdout();
    size_t at = 0;
    for (const char* line :
         {"\nKVSHADOW_DLL: Calling VSS start...\n", "\nKVSHADOW_DLL: hEvent Signalled!\n",
          "\nKVSHADOW_DLL: Snapshot created.\n",
          "\nKVSHADOW_DLL: Set event to notify child process for releasing snapshot.\n",
          "\nKVSHADOW_DLL: Child process exited normally - 0!\n",
          "\nKVSHADOW_DLL: Snapshot release process exit.\n"}) {
        size_t found = out.find(line, at);
        ASSERT_NE(std::string::npos, found) << line << " in\n" << out;
        at = found + std::strlen(line);
    }
}

}  // namespace
