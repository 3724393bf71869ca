// The settings dialog's disk list, one case per table of contents that the
// backup service's stand-in writes on request 30006, with the stored config
// row of the case in a real KVAgent.db.
#include <gtest/gtest.h>
#include <win32/base.h>
#include <win32/time.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "dialog_results.h"
#include "dialog_test_gui.h"
#include "partition_kinds.h"
#include "settings_dialog.h"
#include "settings_fixture.h"

namespace kvagent {
namespace {

using testing::DiskSpec;
using testing::ServiceAnswer;
using testing::VolumeSpec;

// Sizes below are built from this, so 100 * kGiB shows as "100.00 GiB" in the labels.
constexpr UINT64 kGiB = 1024ull * 1024 * 1024;

// A 512-byte image entry. The cases show that .img entries get no usage bar: a disk holding only
// this one lists the disk but adds no bar.
const VolumeSpec kBootRecord = {"d0000-mbr.img", 0, 0, "", 512, 0};
// Type 0x07 with letter C and label "System": 100 GiB with 40 GiB free, which gives the bar text
// "System  (C:) NTFS..." and a 60 percent fill.
const VolumeSpec kSystemNtfs = {"d0000-p0001.bkp", 0x07, u'C', "System", 100 * kGiB, 40 * kGiB};

// One per disk. The label's three lines are the disk number, its size and "Dynamic Disk" or
// nothing. enabled is checked on both the tick box and the label.
struct ExpectedDisk {
    const char* label;
    bool enabled;
    bool ticked;
};

// value is the used share in percent: 40 GiB free of 100 GiB gives 60. The bar's fill width is
// expected to be 2.35 times this.
struct ExpectedBar {
    const char* text;
    wxColour colour;
    unsigned value;
};

// Each field lines up with one dialog result: stored choice in, table written by the service, then
// disks, bars, last log line and warning box out.
struct DiskListCase {
    const char* name;
    // One character per disk, where '1' ticks it: "1011" over three disks ticks disks 0 and 2 and
    // leaves the fourth character unused. "QM" ticks none.
    const char* storedDisk;  // the config row's disk choice
    // Each disk's first field is its kind; 2 shows as a dynamic disk. The optional last field is a
    // sector size, and 4096 gives the same list as 512.
    std::vector<DiskSpec> disks;
    ServiceAnswer answer;
    std::vector<ExpectedDisk> expectedDisks;
    std::vector<ExpectedBar> expectedBars;
    // Non-null means the list failed. The dialog then has no disks and no bars, only a message
    // row.
    const char* logLine;  // the line the build ends with, or null
    bool warned;          // the no-NTFS warning came first
};

// The bar colour expected for a dynamic disk, which has no partitions to show.
const wxColour kDynamic(117, 80, 123);

// 3 bytes free of 2 GiB gives 99, not 100. A volume with 0 free shows "0.00 B" and an empty bar.
// "R&D_x" is expected as "R&&D_x" because the label doubles an ampersand so it is drawn rather
// than taken as a mnemonic. A choice ticked on a disk that cannot be chosen stays ticked but
// disabled.
std::vector<DiskListCase> Cases() {
    return {
        {"NeverConfigured",
         "QM",
         {{1, 100 * kGiB, {kBootRecord, kSystemNtfs}}},
         ServiceAnswer::WritesToc,
         {{"Disk 0\n100.00 GiB\n", true, false}},
         {{"System  (C:) NTFS_Capacity: 100.00 GiB   Free Space: 40.00 GiB", kUsableBarColour, 60}},
         nullptr,
         false},
        {"StoredChoiceTicksMatchingDisks",
         "1011",
         {{1, 100 * kGiB, {kSystemNtfs}},
          {1, 2 * kGiB, {{"d0001-p0001.bkp", 0x0C, 0, "", 2 * kGiB, 3}}},
          {1, 3 * kGiB, {{"d0002-p0001.bkp", 0x07, u'E', "", 3 * kGiB, 0}}}},
         ServiceAnswer::WritesToc,
         {{"Disk 0\n100.00 GiB\n", true, true},
          {"Disk 1\n2.00 GiB\n", true, false},
          {"Disk 2\n3.00 GiB\n", true, true}},
         {{"System  (C:) NTFS_Capacity: 100.00 GiB   Free Space: 40.00 GiB", kUsableBarColour, 60},
          {"FAT32_Capacity: 2.00 GiB   Free Space: 3.00 B", kUsableBarColour, 99},
          {"(E:) NTFS_Capacity: 3.00 GiB   Free Space: 0.00 B", kUsableBarColour, 0}},
         nullptr,
         false},
        {"DiskOf4096ByteSectors",
         "QM",
         {{1, 100 * kGiB, {kBootRecord, kSystemNtfs}, 4096}},
         ServiceAnswer::WritesToc,
         {{"Disk 0\n100.00 GiB\n", true, false}},
         {{"System  (C:) NTFS_Capacity: 100.00 GiB   Free Space: 40.00 GiB", kUsableBarColour, 60}},
         nullptr,
         false},
        {"DynamicDiskCannotBeChosen",
         "11",
         {{1, 100 * kGiB, {kSystemNtfs}}, {2, 8 * kGiB, {}}},
         ServiceAnswer::WritesToc,
         {{"Disk 0\n100.00 GiB\n", true, true}, {"Disk 1\n8.00 GiB\nDynamic Disk", false, true}},
         {{"System  (C:) NTFS_Capacity: 100.00 GiB   Free Space: 40.00 GiB", kUsableBarColour, 60},
          {"Windows Dynamic Disk (Not Supported)", kDynamic, 0}},
         nullptr,
         false},
        {"LinuxAndUnknownTypes",
         "QM",
         {{1,
           300 * kGiB,
           {kSystemNtfs,
            {"d0000-p0002.bkp", 0x83, 0, "root", 50 * kGiB, 0},
            {"d0000-p0003.bkp", 0x00, 0, "", 1 * kGiB, 0},
            {"d0000-p0004.bkp", 0xEE, u'F', "R&D_x", 2 * kGiB, kGiB},
            {"d0000-p0005.img", 0x07, 0, "", kGiB, 0}}}},
         ServiceAnswer::WritesToc,
         {{"Disk 0\n300.00 GiB\n", true, false}},
         {{"System  (C:) NTFS_Capacity: 100.00 GiB   Free Space: 40.00 GiB", kUsableBarColour, 60},
          {"Linux (Unix) Partition_Capacity: 50.00 GiB", kLinuxBarColour, 0},
          {"Other Unknown Partition", kUnknownBarColour, 0},
          {"R&&D_x_Capacity: 2.00 GiB", kUnknownBarColour, 50}},
         nullptr,
         false},
        {"BasicDiskWithoutListedVolume",
         "QM",
         {{1, 100 * kGiB, {kSystemNtfs}}, {1, 4 * kGiB, {kBootRecord}}},
         ServiceAnswer::WritesToc,
         {{"Disk 0\n100.00 GiB\n", true, false}, {"Disk 1\n4.00 GiB\n", true, false}},
         {{"System  (C:) NTFS_Capacity: 100.00 GiB   Free Space: 40.00 GiB", kUsableBarColour, 60}},
         nullptr,
         false},
        {"OnlyFatAndLinuxGreysEverything",
         "1",
         {{1,
           20 * kGiB,
           {{"d0000-p0001.bkp", 0x0C, u'C', "", 10 * kGiB, 5 * kGiB},
            {"d0000-p0002.bkp", 0x83, 0, "", 10 * kGiB, 0}}}},
         ServiceAnswer::WritesToc,
         {{"Disk 0\n20.00 GiB\n", false, true}},
         {{"(C:) FAT32_Capacity: 10.00 GiB   Free Space: 5.00 GiB", kUsableBarColour, 50},
          {"Linux (Unix) Partition_Capacity: 10.00 GiB", kLinuxBarColour, 0}},
         nullptr,
         true},
        {"ShortFile",
         "QM",
         {{1, 100 * kGiB, {kSystemNtfs}}},
         ServiceAnswer::WritesShort,
         {},
         {},
         "AGENT: SETTING_GET_DISKTOC_ERR",
         false},
        {"NoDisk",
         "QM",
         {},
         ServiceAnswer::WritesToc,
         {},
         {},
         "AGENT: SETTING_GET_DISKTOC_ERR",
         false},
        {"ServiceAbsent",
         "QM",
         {},
         ServiceAnswer::Absent,
         {},
         {},
         "AGENT: SENT_EVT_STRUCT_TOC_ERR - ZQSDB_ERR_INVALID_HANDLE",
         false},
        {"ServiceSilent",
         "QM",
         {},
         ServiceAnswer::Silent,
         {},
         {},
         "AGENT: SENT_EVT_STRUCT_TOC_ERR - ZQSDB_ERR_TIMEOUT",
         false},
    };
}

// The case's name, not its bytes, in the test's output.
void PrintTo(const DiskListCase& c, std::ostream* out) {
    *out << c.name;
}

// Parameterised by DiskListCase, so each entry of Cases() runs as a test of its own.
class SettingsDialogDiskListTest : public ::testing::TestWithParam<DiskListCase> {};

TEST_P(SettingsDialogDiskListTest, ShowsTheServicesTable) {
    const DiskListCase& c = GetParam();
    std::string error;
    ASSERT_TRUE(testing::StartDialogGui(&error)) << error;
    // A silent service is waited for 60 machine seconds: a fast clock.
    testing::SettingsMachine machine(c.answer == ServiceAnswer::Silent ? 50.0 : 1.0);
    ASSERT_TRUE(machine.Ready());
    ASSERT_TRUE(machine.StoreConfig("qmqmqmqmqmqmqmqmqmqm", "QM", "QM", c.storedDisk));
    const std::unique_ptr<TocDataStruct> toc = testing::MakeToc(c.disks);
    testing::RequestResponder service(c.answer, toc.get(), machine.DataFile("struct.toc"));
    ASSERT_TRUE(service.Ready());

    testing::BoxRecorder boxes;
    const ULONGLONG before = GetTickCount64();
    // The constructor asks the service and builds the list before it returns. Timing the
    // construction therefore measures the wait for the service.
    auto* dialog = new SettingsDialog(nullptr, kSettingsDialogId, "Settings");
    const ULONGLONG waited = GetTickCount64() - before;

    // The fields of an agent never configured are empty.
    EXPECT_EQ(dialog->ServerText()->GetValue(), "");
    EXPECT_EQ(dialog->NameText()->GetValue(), "");
    EXPECT_EQ(dialog->PasswordText()->GetValue(), "");

    // Tick boxes and labels come one per disk, including disks that cannot be chosen, so both
    // counts equal the case's disk count.
    ASSERT_EQ(dialog->DiskChecks().size(), c.expectedDisks.size());
    ASSERT_EQ(dialog->DiskLabels().size(), c.expectedDisks.size());
    for (size_t i = 0; i < c.expectedDisks.size(); ++i) {
        SCOPED_TRACE(::testing::Message() << "disk " << i);
        EXPECT_EQ(dialog->DiskLabels()[i]->GetLabel(), c.expectedDisks[i].label);
        EXPECT_EQ(dialog->DiskChecks()[i]->IsEnabled(), c.expectedDisks[i].enabled);
        EXPECT_EQ(dialog->DiskLabels()[i]->IsEnabled(), c.expectedDisks[i].enabled);
        EXPECT_EQ(dialog->DiskChecks()[i]->GetValue(), c.expectedDisks[i].ticked);
    }
    ASSERT_EQ(dialog->UsageBars().size(), c.expectedBars.size());
    for (size_t i = 0; i < c.expectedBars.size(); ++i) {
        SCOPED_TRACE(::testing::Message() << "bar " << i);
        const SGauge* bar = dialog->UsageBars()[i];
        EXPECT_EQ(bar->GetLabel(), c.expectedBars[i].text);
        // 2.35 pixels per percent: a value of 60 expects a fill of 141.0, within 0.01.
        EXPECT_NEAR(bar->FillWidth(), 2.35 * c.expectedBars[i].value, 0.01);
        // The bar reports wxControl's class info, so the toolkit's type information sees it as a
        // plain wxControl.
        EXPECT_EQ(bar->GetClassInfo(), wxCLASSINFO(wxControl));
    }

    const bool listFailed = c.logLine != nullptr;
    // The message row exists exactly when the list failed, and never on success.
    ASSERT_EQ(dialog->MessageRow() != nullptr, listFailed);
    if (listFailed) {
        EXPECT_EQ(dialog->MessageRow()->GetLabel(), "Unable to get disk information");
    }
    const std::vector<std::string> log = machine.LogMessages();
    ASSERT_FALSE(log.empty());
    // A successful build adds nothing after the start line; a failed one ends with the case's
    // error line.
    EXPECT_EQ(log.front(), "AGENT: KV_SETTING_START");
    if (listFailed) {
        EXPECT_EQ(log.back(), c.logLine);
    } else {
        EXPECT_EQ(log.size(), 1u);
    }
    // Silent and absent services differ by time: the silent one is waited out to the timeout,
    // while the absent one fails at once with an invalid handle.
    if (c.answer == ServiceAnswer::Silent) {
        EXPECT_GE(waited, 60000u) << "the request waits 60 machine seconds";
    }
    if (c.answer == ServiceAnswer::Absent) {
        EXPECT_LT(waited, 60000u) << "an absent service is known at once";
    }

    // Only a list that was built and has no NTFS volume warns. ShortFile and NoDisk also lack NTFS
    // but fail first and give no box.
    ASSERT_EQ(boxes.Boxes().size(), c.warned ? 1u : 0u);
    if (c.warned) {
        EXPECT_EQ(boxes.Boxes()[0].caption, "Korvane Agent: Warning");
        EXPECT_EQ(boxes.Boxes()[0].message,
                  "No valid NTFS drive (volume) available.\n\nKorvane Agent requires at least "
                  "one NTFS drive (volume) to be present on your machine.\nVolume Shadow Copy "
                  "service requires one NTFS drive (volume).");
        EXPECT_TRUE(boxes.Boxes()[0].style & wxICON_EXCLAMATION);
        EXPECT_TRUE(testing::ScreenshotOfWindow(
            dialog, std::string(KV_SCREENSHOT_DIR) + "/settings-no-ntfs-en.png"));
    }
    // Destroy defers the deletion of a top-level window, so events are drained to finish it before
    // the next case starts its dialog.
    dialog->Destroy();
    testing::DrainEvents();
}

// The name generator uses each case's name, so the names must be unique identifiers; a failing run
// then reads, for example,
// SettingsDialogDiskList/SettingsDialogDiskListTest.ShowsTheServicesTable/NoDisk.
INSTANTIATE_TEST_SUITE_P(SettingsDialogDiskList, SettingsDialogDiskListTest,
                         ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<DiskListCase>& param) {
                             return std::string(param.param.name);
                         });

// A database that is missing and cannot be made: three log lines, and the
// modal run ends with 9090 without the dialog being shown.
TEST(SettingsDialogDatabaseTest, UnreadableDatabaseEndsWithoutShowing) {
    std::string error;
    ASSERT_TRUE(testing::StartDialogGui(&error)) << error;
    testing::SettingsMachine machine;
    ASSERT_TRUE(machine.Ready());
    // A folder where the file should be: it can be neither opened nor created.
    ASSERT_TRUE(std::filesystem::create_directory(machine.DataFile("KVAgent.db")));
    const std::unique_ptr<TocDataStruct> toc = testing::MakeToc({{1, 100 * kGiB, {kSystemNtfs}}});
    testing::RequestResponder service(ServiceAnswer::WritesToc, toc.get(),
                                      machine.DataFile("struct.toc"));
    ASSERT_TRUE(service.Ready());

    testing::BoxRecorder boxes;
    // Construction logs the failed open and then still tries both reads. Each of the three fails
    // with the database's own error name, in that order.
    auto* dialog = new SettingsDialog(nullptr, kSettingsDialogId, "Settings");
    // Should the dialog wait for the user after all, the test ends its run.
    dialog->CallAfter([dialog] {
        if (dialog->IsModal()) {
            dialog->EndModal(0);
        }
    });
    // kResultDatabaseError comes back from ShowModal without the dialog appearing; the queued
    // EndModal(0) would have given 0 instead.
    EXPECT_EQ(dialog->ShowModal(), kResultDatabaseError);
    EXPECT_TRUE(boxes.Boxes().empty());
    EXPECT_TRUE(boxes.DialogsShown().empty()) << "the dialog was not shown";
    EXPECT_FALSE(dialog->IsShown());
    // The dialog reports its database closed after the failed open.
    EXPECT_FALSE(dialog->DatabaseOpen());
    const std::vector<std::string> log = machine.LogMessages();
    const std::vector<std::string> expected = {
        "AGENT: KV_SETTING_START",
        "AGENT: KV_CONFIG_OPEN_DB_ERR - ZQSDB_DB_OPEN_FAIL",
        "AGENT: KV_CONFIG_GETCONFIG_FAILED - ZQSDB_DB_GETDATA_FAIL",
        "AGENT: KV_CONFIG_GETSTATE_FAILED - ZQSDB_DB_GETDATA_FAIL",
    };
    EXPECT_EQ(log, expected);
    dialog->Destroy();
    testing::DrainEvents();
}

// Created by the class name the agent core asks for, and derived from wxDialog.
TEST(SettingsDialogClassTest, MadeByName) {
    std::string error;
    ASSERT_TRUE(testing::StartDialogGui(&error)) << error;
    // Looks the class up by the name registered with the toolkit's type information. The result is
    // null when no class has that name.
    wxObject* object = wxCreateDynamicObject("configure");
    ASSERT_NE(object, nullptr);
    EXPECT_NE(dynamic_cast<SettingsDialog*>(object), nullptr);
    // GetBaseClassName1 gives the first base's name as a wide string, hence the wide literal.
    EXPECT_STREQ(object->GetClassInfo()->GetBaseClassName1(), L"wxDialog");
    delete object;
}

}  // namespace
}  // namespace kvagent
