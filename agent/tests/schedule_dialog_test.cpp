// The schedule backup dialog on test machines started at chosen moments in a
// time zone of their own: the start it works out from the machine's local
// time, the refusal of a start that is not later than the current minute,
// and ScheduleCfg written only as a new, whole file.
#include <gtest/gtest.h>
#include <win32/time.h>
#include <wx/msgdlg.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "agent_globals.h"
#include "dialog_results.h"
#include "dialog_test_gui.h"
#include "schedule_backup_dialog.h"
#include "settings_fixture.h"

namespace kvagent {
namespace {

// Tokyo has no daylight saving and is nine hours ahead of UTC, so a machine
// started at 23:30 UTC shows the next day: a dialog that took UTC, or the
// process clock, would show another date.
constexpr const char* kMachineZone = "[Machine]\nTimeZone=Asia/Tokyo\n";

kv::testing::MachineOptions MachineAt(const char* utcStart, double clockRate) {
    return kv::testing::MachineOptions{
        .clockRate = clockRate, .clockStart = utcStart, .extraIni = kMachineZone};
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool Logged(const testing::SettingsMachine& machine, const std::string& message) {
    const std::vector<std::string> messages = machine.LogMessages();
    return std::find(messages.begin(), messages.end(), message) != messages.end();
}

void Choose(wxChoice* choice, int item) {
    choice->SetSelection(item);
    wxCommandEvent event(wxEVT_CHOICE, choice->GetId());
    event.SetEventObject(choice);
    event.SetInt(item);
    choice->GetParent()->ProcessWindowEvent(event);
}

void Click(wxDialog* dialog, int id) {
    wxCommandEvent click(wxEVT_BUTTON, id);
    click.SetEventObject(dialog->FindWindow(id));
    dialog->ProcessWindowEvent(click);
}

struct Choices {
    int daysLater = 0;
    int hour = 0;
    int half = 0;  // 0 ":00", 1 ":30"
    int type = 0;  // 0 one-time, 1 protection
};

void ChooseAll(ScheduleBackupDialog* dialog, const Choices& choices) {
    Choose(dialog->DateChoice(), choices.daysLater);
    Choose(dialog->HourChoice(), choices.hour);
    Choose(dialog->MinuteChoice(), choices.half);
    dialog->BackupTypeBox()->SetSelection(choices.type);
}

// Runs the dialog modally: the choices, OK, then the close box when OK left
// it open. The result of ShowModal.
int ChooseAndPressOk(ScheduleBackupDialog* dialog, const Choices& choices) {
    dialog->CallAfter([dialog, choices] {
        ChooseAll(dialog, choices);
        Click(dialog, kScheduleOkId);
        if (dialog->IsModal()) {
            dialog->Close();
        }
    });
    return dialog->ShowModal();
}

class ScheduleDialogTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(testing::StartDialogGui(&error)) << error;
        UiLanguage.clear();
    }
    void TearDown() override { UiLanguage.clear(); }

    static ScheduleBackupDialog* NewDialog() {
        return new ScheduleBackupDialog(nullptr, kScheduleDialogId, "Schedule Backup");
    }
    static void Finish(ScheduleBackupDialog* dialog) {
        dialog->Destroy();
        testing::DrainEvents();
    }
};

TEST_F(ScheduleDialogTest, ScheduleDialogMadeByName) {
    testing::SettingsMachine machine(MachineAt("2026-12-30 23:30:00", 0.01));
    ASSERT_TRUE(machine.Ready());
    wxObject* object = wxCreateDynamicObject("ScheduleBackup");
    auto* dialog = dynamic_cast<ScheduleBackupDialog*>(object);
    ASSERT_NE(dialog, nullptr);
    EXPECT_STREQ(dialog->GetClassInfo()->GetBaseClassName1(), L"wxDialog");
    ASSERT_TRUE(dialog->Create(nullptr, kScheduleDialogId, "Schedule Backup"));
    EXPECT_EQ(dialog->DateChoice()->GetCount(), 11u);
    EXPECT_EQ(dialog->DateChoice()->GetString(10), "10 Days Later");
    EXPECT_EQ(dialog->HourChoice()->GetCount(), 24u);
    EXPECT_EQ(dialog->MinuteChoice()->GetCount(), 2u);
    EXPECT_EQ(dialog->DateLabel()->GetLabel(), "31 Dec 2026");
    EXPECT_TRUE(Logged(machine, "AGENT: KV_SCHEDULE_START"));
    Finish(dialog);
}

// "1 Day Later" at the end of a month and a year, in February of a leap year
// and of a common one, and "10 Days Later" across the new year: the label and
// the file both carry the machine's local date.
TEST_F(ScheduleDialogTest, ScheduleDialogDatesFollowTheMachineCalendar) {
    struct Case {
        const char* utcStart;  // 08:30 the next day in Tokyo
        Choices choices;
        const char* todayLabel;
        const char* chosenLabel;
        const char* fileLine;
    };
    const Case cases[] = {
        {"2026-12-30 23:30:00",
         {1, 10, 1, 0},
         "31 Dec 2026",
         "01 Jan 2027",
         "01:01:2027:10:30:OTB\r\n"},
        {"2028-02-27 23:30:00",
         {1, 9, 0, 1},
         "28 Feb 2028",
         "29 Feb 2028",
         "29:02:2028:09:00:CPB\r\n"},
        {"2027-02-27 23:30:00",
         {1, 0, 1, 0},
         "28 Feb 2027",
         "01 Mar 2027",
         "01:03:2027:00:30:OTB\r\n"},
        {"2026-12-24 23:30:00",
         {10, 23, 1, 1},
         "25 Dec 2026",
         "04 Jan 2027",
         "04:01:2027:23:30:CPB\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.utcStart);
        testing::SettingsMachine machine(MachineAt(c.utcStart, 0.01));
        ASSERT_TRUE(machine.Ready());
        testing::BoxRecorder boxes;
        auto* dialog = NewDialog();
        EXPECT_EQ(dialog->DateLabel()->GetLabel(), c.todayLabel);
        EXPECT_EQ(ChooseAndPressOk(dialog, c.choices), kScheduleOkId);
        EXPECT_EQ(dialog->DateLabel()->GetLabel(), c.chosenLabel);
        Finish(dialog);

        const std::string written = ReadFile(machine.DataFile("ScheduleCfg"));
        EXPECT_EQ(written, c.fileLine);
        EXPECT_EQ(written.size(), 22u);
        EXPECT_FALSE(std::filesystem::exists(machine.DataFile("ScheduleCfg.new")));
        ASSERT_EQ(boxes.Boxes().size(), 1u);
        EXPECT_EQ(boxes.Boxes()[0].message, "Backup schedule saved.");
        EXPECT_EQ(boxes.Boxes()[0].caption, "Korvane Agent: Information");
        EXPECT_TRUE(
            Logged(machine, "AGENT: SCHEDULE_CFG - " + std::string(c.fileLine, c.fileLine + 20)));
        EXPECT_TRUE(Logged(machine, "AGENT: SCHEDULE_CFG_SAVED"));
        EXPECT_TRUE(Logged(
            machine, std::string("AGENT: SCHEDULE - ") + (c.choices.type == 0 ? "OTB" : "CPB")));
    }
}

// The defaults and the current minute are both refused with the two texts;
// the dialog stays open and no file is made. The runner would take a start
// at the current minute as passed and never run it.
TEST_F(ScheduleDialogTest, ScheduleDialogRefusesStartsNotLaterThanNow) {
    struct Case {
        const char* name;
        Choices choices;
        const char* scheduleText;
    };
    const Case cases[] = {
        {"defaults", {0, 0, 0, 0}, "31 Dec 2026, 00:00"},
        {"the current minute", {0, 8, 1, 0}, "31 Dec 2026, 08:30"},
        {"earlier today", {0, 8, 0, 1}, "31 Dec 2026, 08:00"},
    };
    // A slow clock: the machine stays in its first minute for the whole test.
    testing::SettingsMachine machine(MachineAt("2026-12-30 23:30:10", 0.01));
    ASSERT_TRUE(machine.Ready());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::BoxRecorder boxes;
        auto* dialog = NewDialog();
        EXPECT_EQ(ChooseAndPressOk(dialog, c.choices), kScheduleDialogId);
        Finish(dialog);
        ASSERT_EQ(boxes.Boxes().size(), 1u);
        EXPECT_EQ(boxes.Boxes()[0].message,
                  std::string("Invalid schedule date and time.\n\nSchedule Date Time - ") +
                      c.scheduleText + "\n\nCurrent Date Time - 31 Dec 2026, 08:30");
        EXPECT_EQ(boxes.Boxes()[0].caption, "Korvane Agent: Information");
        EXPECT_TRUE(boxes.Boxes()[0].style & wxICON_INFORMATION);
        EXPECT_FALSE(std::filesystem::exists(machine.DataFile("ScheduleCfg")));
    }
    EXPECT_TRUE(Logged(machine, "AGENT: SCHEDULE_INVALID DATE_TIME_EARLIER"));
    EXPECT_FALSE(Logged(machine, "AGENT: SCHEDULE_VALID DATE_TIME"));
    EXPECT_TRUE(Logged(machine, "AGENT: SCHEDULE_CANCEL"));

    testing::BoxRecorder boxes;
    auto* dialog = NewDialog();
    EXPECT_EQ(ChooseAndPressOk(dialog, {0, 9, 0, 0}), kScheduleOkId) << "the next half hour";
    Finish(dialog);
    EXPECT_EQ(ReadFile(machine.DataFile("ScheduleCfg")), "31:12:2026:09:00:OTB\r\n");
}

// An existing ScheduleCfg, even an empty one, is never replaced; a folder
// where no file can be made leaves none behind.
TEST_F(ScheduleDialogTest, ScheduleDialogNeverReplacesOrLeavesPartialFiles) {
    struct Case {
        const char* name;
        const char* existing;  // nullptr: none
        bool folderGone;
    };
    const Case cases[] = {
        {"an empty file", "", false},
        {"an earlier schedule", "02:01:2027:10:00:CPB\r\n", false},
        {"the data folder removed", nullptr, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::SettingsMachine machine(MachineAt("2026-12-30 23:30:00", 0.01));
        ASSERT_TRUE(machine.Ready());
        const std::string target = machine.DataFile("ScheduleCfg");
        if (c.existing != nullptr) {
            std::ofstream(target, std::ios::binary) << c.existing;
        }
        auto* dialog = NewDialog();
        if (c.folderGone) {
            std::filesystem::remove_all(machine.DataFolder());
        }
        testing::BoxRecorder boxes;
        EXPECT_EQ(ChooseAndPressOk(dialog, {1, 10, 0, 0}), kScheduleDialogId) << "stays open";
        Finish(dialog);
        ASSERT_EQ(boxes.Boxes().size(), 1u);
        EXPECT_EQ(boxes.Boxes()[0].message, "Unable to save backup schedule.");
        if (c.existing != nullptr) {
            EXPECT_EQ(ReadFile(target), c.existing);
            EXPECT_TRUE(Logged(machine, "AGENT: SCHEDULE_CFG CREATE_FAILED"));
            EXPECT_TRUE(Logged(machine, "AGENT: SCHEDULE_CFG_NOT_SAVED"));
        } else {
            EXPECT_FALSE(std::filesystem::exists(target));
        }
        EXPECT_FALSE(std::filesystem::exists(machine.DataFile("ScheduleCfg.new")));
    }
}

// Japanese dates year first in the label and the messages; the file keeps
// its one format.
TEST_F(ScheduleDialogTest, ScheduleDialogJapaneseDateForms) {
    testing::SettingsMachine machine(MachineAt("2026-12-30 23:30:00", 0.01));
    ASSERT_TRUE(machine.Ready());
    UiLanguage = "ja_JP";
    testing::BoxRecorder boxes;
    auto* dialog = NewDialog();
    EXPECT_EQ(dialog->DateLabel()->GetLabel(), "2026/12/31");
    EXPECT_EQ(ChooseAndPressOk(dialog, {0, 7, 0, 0}), kScheduleDialogId);
    EXPECT_TRUE(
        boxes.Boxes().at(0).message.EndsWith("2026/12/31, 07:00\n\n"
                                             "Current Date Time - 2026/12/31, 08:30"))
        << boxes.Boxes().at(0).message;
    EXPECT_EQ(ChooseAndPressOk(dialog, {2, 14, 1, 1}), kScheduleOkId);
    EXPECT_EQ(dialog->DateLabel()->GetLabel(), "2027/01/02");
    Finish(dialog);
    EXPECT_EQ(ReadFile(machine.DataFile("ScheduleCfg")), "02:01:2027:14:30:CPB\r\n");
}

// Left open across midnight the dialog keeps the start it worked out at the
// last choice: OK then refuses it, and the label still shows the old day.
TEST_F(ScheduleDialogTest, ScheduleDialogOpenAcrossMidnightIsRefused) {
    // 21:00 in Tokyo, five machine minutes a wall second: the machine, the
    // dialog and the choice have half a minute of wall time before midnight,
    // however loaded the computer is.
    testing::SettingsMachine machine(MachineAt("2026-12-31 12:00:00", 300));
    ASSERT_TRUE(machine.Ready());
    testing::BoxRecorder boxes;
    auto* dialog = NewDialog();
    ChooseAll(dialog, {0, 23, 1, 0});
    EXPECT_EQ(dialog->DateLabel()->GetLabel(), "31 Dec 2026");
    SYSTEMTIME now = {};
    for (int wait = 0; wait < 2400; ++wait) {  // up to two minutes of wall time
        GetLocalTime(&now);
        if (now.wYear == 2027) {
            break;
        }
        wxMilliSleep(50);
    }
    ASSERT_EQ(now.wYear, 2027) << "the machine clock passed midnight";
    dialog->CallAfter([dialog] {
        Click(dialog, kScheduleOkId);
        dialog->Close();
    });
    EXPECT_EQ(dialog->ShowModal(), kScheduleDialogId);
    EXPECT_EQ(dialog->DateLabel()->GetLabel(), "31 Dec 2026");
    Finish(dialog);
    ASSERT_EQ(boxes.Boxes().size(), 1u);
    EXPECT_TRUE(boxes.Boxes()[0].message.Contains("Schedule Date Time - 31 Dec 2026, 23:30"))
        << boxes.Boxes()[0].message;
    EXPECT_TRUE(boxes.Boxes()[0].message.Contains("Current Date Time - 01 Jan 2027, "))
        << boxes.Boxes()[0].message;
    EXPECT_FALSE(std::filesystem::exists(machine.DataFile("ScheduleCfg")));
}

TEST_F(ScheduleDialogTest, ScheduleDialogCancelAndCloseBox) {
    testing::SettingsMachine machine(MachineAt("2026-12-30 23:30:00", 0.01));
    ASSERT_TRUE(machine.Ready());
    for (const bool closeBox : {false, true}) {
        auto* dialog = NewDialog();
        dialog->CallAfter([dialog, closeBox] {
            ChooseAll(dialog, {1, 10, 0, 0});
            if (closeBox) {
                dialog->Close();
            } else {
                Click(dialog, kScheduleCancelId);
            }
        });
        EXPECT_EQ(dialog->ShowModal(), closeBox ? kScheduleDialogId : kScheduleCancelId);
        Finish(dialog);
    }
    EXPECT_TRUE(Logged(machine, "AGENT: SCHEDULE_CANCEL"));
    EXPECT_FALSE(std::filesystem::exists(machine.DataFile("ScheduleCfg")));
}

class ScheduleDialogScreenshotTest : public ScheduleDialogTest,
                                     public ::testing::WithParamInterface<const char*> {};

TEST_P(ScheduleDialogScreenshotTest, ScheduleDialogShown) {
    const std::string language = GetParam();
    testing::SettingsMachine machine(MachineAt("2026-12-30 23:30:00", 0.01));
    ASSERT_TRUE(machine.Ready());
    if (language != "en") {
        ASSERT_TRUE(testing::UseAgentCatalog(language)) << "locale or catalog " << language;
        UiLanguage = language;
    }
    auto* dialog = NewDialog();
    ChooseAll(dialog, {1, 10, 1, 0});
    // The picture shows the chosen day in the reader's date form.
    EXPECT_EQ(dialog->DateLabel()->GetLabel(), language == "en" ? "01 Jan 2027" : "2027/01/01");
    EXPECT_EQ(dialog->HourChoice()->GetStringSelection(), "10");
    EXPECT_TRUE(testing::ScreenshotOfWindow(
        dialog, std::string(KV_SCREENSHOT_DIR) + "/schedule-" + language + ".png"));
    Finish(dialog);
}

INSTANTIATE_TEST_SUITE_P(ScheduleDialogScreenshot, ScheduleDialogScreenshotTest,
                         ::testing::Values("en", "ja_JP"));

}  // namespace
}  // namespace kvagent
