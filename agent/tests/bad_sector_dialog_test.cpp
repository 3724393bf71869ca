// The bad-sector warning: its countdown line tick by tick, its end by
// itself on the machine clock, OK and the close box.
#include <gtest/gtest.h>
#include <wx/sizer.h>
#include <wxwin/machine_time.h>

#include <string>
#include <vector>

#include "bad_sector_dialog.h"
#include "dialog_results.h"
#include "dialog_test_gui.h"
#include "settings_fixture.h"

namespace kvagent {
namespace {

// The label before any tick, worded differently from the per-tick lines ("close in", with a full
// stop).
const char* const kOpeningLine = "This message box will close in 30 seconds.";

class BadSectorDialogTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(testing::StartDialogGui(&error)) << error;
    }
    // The 400 x 300 asked for here is overridden: the dialog sizes itself to its contents.
    static BadSectorDialog* NewDialog() {
        return new BadSectorDialog(nullptr, kBadSectorDialogId, "Bad Sector Warning",
                                   wxDefaultPosition, wxSize(400, 300));
    }
    // Destroy, then drain, so the window is gone before the next step.
    static void Finish(BadSectorDialog* dialog) {
        dialog->Destroy();
        testing::DrainEvents();
    }
};

TEST_F(BadSectorDialogTest, BadSectorDialogMadeByNameWithItsTexts) {
    // Machine time runs a thousand times slower than the wall clock, so the countdown stays on its
    // opening line while the texts are checked.
    testing::SettingsMachine machine(kv::testing::MachineOptions{.clockRate = 0.001});
    ASSERT_TRUE(machine.Ready());
    // The dialog must be creatable from the registered class name "BadSectorWarning".
    auto* dialog = dynamic_cast<BadSectorDialog*>(wxCreateDynamicObject("BadSectorWarning"));
    ASSERT_NE(dialog, nullptr);
    EXPECT_STREQ(dialog->GetClassInfo()->GetBaseClassName1(), L"wxDialog");
    ASSERT_TRUE(
        dialog->Create(nullptr, kBadSectorDialogId, "any", wxDefaultPosition, wxSize(400, 300)));
    EXPECT_EQ(dialog->GetTitle(), "Korvane Agent: Bad Sector Warning");
    EXPECT_EQ(dialog->MessageText()->GetLabel(),
              "Possible bad sector(s) have been detected during Backup or Continuous "
              "Protection.\n\nKorvane Agent has successfully created a One Time Backup or "
              "Continuous Protection Backup\nbut possible bad sector(s) may cause your backup to "
              "be inconsistent.\n\nIt is recommended to perform a Full Surface Scan of all "
              "drives or disks using diagnostic tools\nfrom your hard disk manufacturer to "
              "rectify any bad sector(s) before creating a new backup to ensure the integrity "
              "of your data.");
    EXPECT_EQ(dialog->CountdownText()->GetLabel(), kOpeningLine);
    // The countdown already runs after Create, before any ShowModal.
    EXPECT_TRUE(dialog->CountdownRunning());
    // The client size must equal the sizer's minimum, not the requested size.
    const wxSize best = dialog->GetSizer()->GetMinSize();
    EXPECT_EQ(dialog->GetClientSize(), best) << "sized to its contents, not the 400 x 300 asked";
    Finish(dialog);
}

// Driven ticks (the machine clock is too slow for the timer to fire): 30
// twice, down to the singular 1, and the 31st tick ends it with its id.
TEST_F(BadSectorDialogTest, BadSectorDialogCountdownLines) {
    testing::SettingsMachine machine(kv::testing::MachineOptions{.clockRate = 0.001});
    ASSERT_TRUE(machine.Ready());
    struct Case {
        int tick;
        const char* line;
    };
    // Tick 1 shows 30 again, so tick n shows 31 - n seconds; tick 2 gives 29 and tick 29 gives 2.
    // Tick 30 switches to the singular "close in 1 second" wording.
    const Case cases[] = {
        {0, kOpeningLine},
        {1, "This message box will auto close in 30 seconds"},
        {2, "This message box will auto close in 29 seconds"},
        {29, "This message box will auto close in 2 seconds"},
        {30, "This message box will close in 1 second"},
    };
    auto* dialog = NewDialog();
    // Slots for ticks 0 to 30; the 31st tick ends the dialog, so its line is not read.
    std::vector<std::string> seen(31);
    bool modalAfter30 = false;
    // All 31 ticks run inside one queued call within the modal loop; ShowModal returns only after
    // the call finishes.
    dialog->CallAfter([dialog, &seen, &modalAfter30] {
        seen[0] = dialog->CountdownText()->GetLabel().utf8_string();
        for (int tick = 1; tick <= 31; ++tick) {
            dialog->CountdownTick();
            if (tick <= 30) {
                seen[tick] = dialog->CountdownText()->GetLabel().utf8_string();
            }
            if (tick == 30) {
                // Still modal after tick 30 shows that tick 30 does not end the dialog on its own.
                modalAfter30 = dialog->IsModal();
            }
        }
    });
    EXPECT_EQ(dialog->ShowModal(), kBadSectorDialogId);
    EXPECT_TRUE(modalAfter30) << "still open after the 30th tick";
    // Once the dialog has ended, the countdown must have stopped.
    EXPECT_FALSE(dialog->CountdownRunning());
    for (const Case& c : cases) {
        EXPECT_EQ(seen[c.tick], c.line) << "tick " << c.tick;
    }
    Finish(dialog);
}

// Left alone it ends itself once 31 machine seconds have passed; OK ends it
// at once with 5100 and no tick follows; the close box gives its id.
TEST_F(BadSectorDialogTest, BadSectorDialogEndings) {
    // Thirty machine seconds a wall second.
    testing::SettingsMachine machine(kv::testing::MachineOptions{.clockRate = 30});
    ASSERT_TRUE(machine.Ready());

    auto* alone = NewDialog();
    // Machine time, not wall time: at rate 30, the 31 machine seconds take only about one wall
    // second.
    const uint64_t openedAt = kv::wxwin::MachineMs();
    EXPECT_EQ(alone->ShowModal(), kBadSectorDialogId);
    EXPECT_GE(kv::wxwin::MachineMs() - openedAt, 31000u);
    // Left alone, the dialog ends showing the singular last line.
    EXPECT_EQ(alone->CountdownText()->GetLabel(), "This message box will close in 1 second");
    Finish(alone);

    for (const bool okButton : {true, false}) {
        SCOPED_TRACE(okButton ? "OK" : "close box");
        auto* dialog = NewDialog();
        dialog->CallAfter([dialog, okButton] {
            if (okButton) {
                // Only the id is set on this click, with no source window, and that is enough for
                // the OK handler.
                wxCommandEvent click(wxEVT_BUTTON, kBadSectorOkId);
                dialog->ProcessWindowEvent(click);
            } else {
                dialog->Close();
            }
        });
        // OK ends with its own id; the close box ends with the dialog's id.
        EXPECT_EQ(dialog->ShowModal(), okButton ? kBadSectorOkId : kBadSectorDialogId);
        EXPECT_FALSE(dialog->CountdownRunning());
        const wxString line = dialog->CountdownText()->GetLabel();
        // Three machine seconds more: no tick changes the line.
        const uint64_t endedAt = kv::wxwin::MachineMs();
        // 3000 machine ms is about 100 wall ms at rate 30. Events are drained while it passes, so
        // a timer still running would fire and change the label.
        while (kv::wxwin::MachineMs() - endedAt < 3000) {
            testing::DrainEvents();
            wxMilliSleep(10);
        }
        EXPECT_EQ(dialog->CountdownText()->GetLabel(), line);
        Finish(dialog);
    }
}

class BadSectorDialogScreenshotTest : public BadSectorDialogTest,
                                      public ::testing::WithParamInterface<const char*> {};

// Two ticks driven by hand put the line at 29 seconds for the picture.
TEST_P(BadSectorDialogScreenshotTest, BadSectorDialogShown) {
    const std::string language = GetParam();
    testing::SettingsMachine machine(kv::testing::MachineOptions{.clockRate = 0.001});
    ASSERT_TRUE(machine.Ready());
    if (language != "en") {
        ASSERT_TRUE(testing::UseAgentCatalog(language)) << "locale or catalog " << language;
    }
    auto* dialog = NewDialog();
    dialog->CountdownTick();
    dialog->CountdownTick();
    // The picture shows the warning in the reader's language, two ticks down.
    const std::string line = dialog->CountdownText()->GetLabel().utf8_string();
    if (language == "en") {
        EXPECT_EQ(dialog->GetTitle(), "Korvane Agent: Bad Sector Warning");
        EXPECT_EQ(line, "This message box will auto close in 29 seconds");
    } else {
        EXPECT_EQ(dialog->GetTitle(),
                  wxString::FromUTF8("Korvane エージェント: 不良セクターの警告"));
        // The Japanese line must keep the number and must not fall back to the English text.
        EXPECT_NE(line.find("29"), std::string::npos) << line;
        EXPECT_EQ(line.find("This message box"), std::string::npos) << line;
    }
    // Ticks alone never stop the countdown before the end, so it is still running at 29.
    EXPECT_TRUE(dialog->CountdownRunning());
    EXPECT_TRUE(testing::ScreenshotOfWindow(
        dialog, std::string(KV_SCREENSHOT_DIR) + "/bad-sector-" + language + ".png"));
    Finish(dialog);
}

// Two runs, each writing bad-sector-<language>.png.
INSTANTIATE_TEST_SUITE_P(BadSectorDialogScreenshot, BadSectorDialogScreenshotTest,
                         ::testing::Values("en", "ja_JP"));

}  // namespace
}  // namespace kvagent
