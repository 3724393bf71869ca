// The options dialog on a test machine with a real KVAgent.db: the stored
// option rows it loads, the hidden advanced controls and their key, the
// pre/post column as PPScheduleCfg and the scripts leave it, and what Apply,
// Default, Cancel and the close box store and return.
#include <gtest/gtest.h>
#include <win32/wtext.h>
#include <wx/uiaction.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dialog_results.h"
#include "dialog_test_gui.h"
#include "options_dialog.h"
#include "settings_fixture.h"

namespace kvagent {
namespace {

// Marks the close-box way in CancelAndCloseBoxStoreNothing: that case calls Close() instead of
// pressing a button, and it then expects the dialog's own id back rather than this number.
constexpr int kCloseBox = -1;

// The option row and the backup mode as a case stores them.
struct StoredOptions {
    // StoreOptions copies these raw numbers into the config row unchanged. The dialog maps them to
    // its selections, as the table in StoredRowsSelectTheirItems traces.
    UINT32 syncint;
    UINT32 syncdelay;
    INT32 compress;
    INT32 crypt;
    UINT32 mapsaveint;
    const char16_t* vssMode;  // null: absent
};

// Each case gets a settings machine with the GUI started and one stored configuration. dialog_ is
// the single dialog under test: Build destroys any earlier one, and TearDown destroys the last one
// before the machine goes.
class OptionsDialogTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The helper reports problems as fatal failures. Wrapping it stops SetUp at the first one
        // instead of running the case on a half-made machine.
        ASSERT_NO_FATAL_FAILURE(testing::StartGuiAndMachine(machine_));
        // Every case starts from this same stored configuration. A false return fails SetUp.
        ASSERT_TRUE(machine_->StoreConfig("ann", "backup.example", "42", "1"));
    }

    void TearDown() override {
        // The dialog is destroyed before the machine it was built on is reset.
        DestroyDialog();
        machine_.reset();
    }

    void DestroyDialog() {
        // wxWidgets deletes a destroyed top-level window later rather than at once. Events are
        // drained so the old dialog is really gone before another is built or the machine is
        // reset.
        if (dialog_ != nullptr) {
            dialog_->Destroy();
            dialog_ = nullptr;
            testing::DrainEvents();
        }
    }

    // The constructor already loads the stored rows and the schedule file and raises any alert, so
    // each case writes its data before calling Build. The %P in the title must come back as the
    // product name, as StoredRowsSelectTheirItems checks.
    OptionsDialog* Build() {
        DestroyDialog();
        dialog_ = new OptionsDialog(nullptr, kOptionsDialogId, "%P Agent: Options");
        return dialog_;
    }

    // Runs the dialog modally, does what the case does once it is shown, and
    // returns how it ended.
    int RunModal(const std::function<void()>& act) {
        // CallAfter queues the act to run once ShowModal's loop is turning. If the act leaves the
        // dialog modal, EndModal(0) ends the loop so the test cannot hang. 0 matches no expected
        // result, so that case fails instead.
        dialog_->CallAfter([this, act] {
            act();
            if (dialog_->IsModal()) {
                dialog_->EndModal(0);  // the case did not end it: the test fails on 0
            }
        });
        // ShowModal returns whatever code ended the loop: the dialog's own code or the 0 from the
        // fallback above.
        return dialog_->ShowModal();
    }

    void Press(int id) {
        // The click is built by hand and processed on the dialog, so the button's handler runs
        // without the real pointer. The event object is set to the button in case the handler asks
        // for its source.
        wxCommandEvent click(wxEVT_BUTTON, id);
        click.SetEventObject(dialog_->FindWindow(id));
        dialog_->ProcessWindowEvent(click);
    }

    // The user moves the slider to the position.
    void MoveSlider(int position) {
        // SetValue alone sends no slider event in wxWidgets. The event is therefore sent by hand
        // so the dialog's handler marks the change. In the Apply test, position 2 this way becomes
        // syncdelay 25.
        dialog_->PerformanceSlider()->SetValue(position);
        wxCommandEvent moved(wxEVT_SLIDER, kOptionsPerformanceId);
        moved.SetEventObject(dialog_->PerformanceSlider());
        moved.SetInt(position);
        dialog_->PerformanceSlider()->ProcessWindowEvent(moved);
    }

    // Opens KVAgent.db from the current folder, runs the act and closes the handle whatever the
    // act returned. The result is false when the open fails and the act's own result otherwise.
    template <typename Act>
    bool WithDatabase(Act act) {
        ZQSDB_DBHANDLE db = nullptr;
        if (ZQSDB_openDB(u"KVAgent.db", &db) != ZQSDB_SUCCESS) {
            return false;
        }
        const bool done = act(db);
        ZQSDB_closeDB(&db);
        return done;
    }

    bool StoreOptions(const StoredOptions& stored) {
        return WithDatabase([&](ZQSDB_DBHANDLE db) {
            // The current row is read first, so every field but the five set below keeps its
            // stored value.
            auto row = std::make_unique<DbConfigRow>();
            if (ZQSDB_getconfig(db, row.get()) != ZQSDB_SUCCESS) {
                return false;
            }
            row->syncint = stored.syncint;
            row->syncdelay = stored.syncdelay;
            row->compress = stored.compress;
            row->crypt = stored.crypt;
            row->mapsaveint = stored.mapsaveint;
            // The && skips the backup mode when the option row fails. A null vssMode leaves the
            // value absent, as CancelAndCloseBoxStoreNothing relies on.
            return ZQSDB_setoption(db, row.get()) == ZQSDB_SUCCESS &&
                   ZQSDB_setprivate(db, ZQSDB_TABLE_WINSERV, KVW_BSI_DBG_VSSMODE, stored.vssMode) ==
                       ZQSDB_SUCCESS;
        });
    }

    // The read's outcome is not checked. A failed read shows up in the caller's field assertions
    // instead.
    std::unique_ptr<DbConfigRow> StoredRow() {
        auto row = std::make_unique<DbConfigRow>();
        WithDatabase([&](ZQSDB_DBHANDLE db) { return ZQSDB_getconfig(db, row.get()) == 0; });
        return row;
    }

    bool StoreManagerState(UINT32 state) {
        return WithDatabase([&](ZQSDB_DBHANDLE db) {
            // ZQSDB_getstate fills all three rows, but only the state row is changed and written
            // back; its read result is not checked.
            DbStateRow row{};
            DbBsiRow bsi{};
            DbCibRow cib{};
            ZQSDB_getstate(db, &row, &bsi, &cib);
            row.state = state;
            return ZQSDB_setstate(db, &row) == ZQSDB_SUCCESS;
        });
    }

    bool StorePrivate(const char16_t* name, const char16_t* value) {
        return WithDatabase([&](ZQSDB_DBHANDLE db) {
            return ZQSDB_setprivate(db, ZQSDB_TABLE_WINSERV, name, value) == ZQSDB_SUCCESS;
        });
    }

    // Returns nullopt when the name cannot be read, which the cases treat as the value being
    // absent. The UTF-16 text is turned into UTF-8 for comparing with narrow strings.
    std::optional<std::string> Private(const char16_t* name) {
        std::optional<std::string> value;
        WithDatabase([&](ZQSDB_DBHANDLE db) {
            WCHAR text[ZQSDB_TEXT_CHARS] = {};
            if (ZQSDB_getprivate(db, ZQSDB_TABLE_WINSERV, name, text) == ZQSDB_SUCCESS) {
                value = kv::ToUtf8(reinterpret_cast<const char16_t*>(text));
            }
            return true;
        });
        return value;
    }

    void WriteDataFile(const std::string& name, const std::string& bytes) {
        // The file is opened in binary mode and truncated, so "\r\n" reaches the disk byte for
        // byte and no older content lingers.
        std::ofstream out(machine_->DataFile(name), std::ios::binary | std::ios::trunc);
        out << bytes;
    }

    // Returns nullopt when the file cannot be opened. The Apply cases use this to mean the file
    // was removed.
    std::optional<std::string> DataFileBytes(const std::string& name) {
        std::ifstream in(machine_->DataFile(name), std::ios::binary);
        if (!in) {
            return std::nullopt;
        }
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }

    // The service's scripts, named as the service names them.
    void InstallScripts() {
        // Both scripts are present, so the pre/post function can be enabled.
        // MissingScriptAlertsAndKeepsThePrePostFunctionOff writes only the first one to get the
        // alert.
        WriteDataFile("presync.cmd", "@echo pre\r\n");
        WriteDataFile("postsync.cmd", "@echo post\r\n");
    }

    // Each log message must equal the whole line. The rules test below matches by prefix instead.
    bool Logged(const std::string& message) {
        for (const std::string& line : machine_->LogMessages()) {
            if (line == message) {
                return true;
            }
        }
        return false;
    }

    std::unique_ptr<testing::SettingsMachine> machine_;
    OptionsDialog* dialog_ = nullptr;
};

// One dialog is built per stored row. Each case checks every selection it shows and that the
// advanced controls, the encryption box and the pre/post column start hidden.
TEST_F(OptionsDialogTest, StoredRowsSelectTheirItems) {
    struct Case {
        StoredOptions stored;
        int syncInterval;
        int performance;
        int compression;
        bool encryption;
        int mapSave;
        int backupMode;
    };
    // From the table: the backup mode selects item 1 or 2 only for exactly "1" or "2", while null,
    // "x" and " 2" give item 0. crypt ticks the box only at 1. compress 9 gives item 2 and 0 gives
    // item 0, while -1 and 5 both give item 1. syncint 7 and the wrapped -5 both select item 2.
    const Case cases[] = {
        {{7, 30, -1, 2, 45, nullptr}, 2, 4, 1, false, 1, 0},
        {{60, 50, 5, 1, 120, u"x"}, 6, 0, 1, true, 3, 0},
        {{2, 13, 0, 0, 30, u" 2"}, 0, 3, 0, false, 0, 0},
        {{30, 25, 9, 1, 90, u"2"}, 5, 2, 2, true, 2, 2},
        {{static_cast<UINT32>(-5), 38, 9, 0, 60, u"1"}, 2, 1, 2, false, 1, 1},
    };
    // The cases share one database. Each one overwrites the row before Build, and Build destroys
    // the previous case's dialog.
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << "syncint " << c.stored.syncint << " syncdelay " << c.stored.syncdelay
                     << " compress " << c.stored.compress);
        ASSERT_TRUE(StoreOptions(c.stored));
        Build();
        EXPECT_EQ(dialog_->SyncIntervalChoice()->GetSelection(), c.syncInterval);
        EXPECT_EQ(dialog_->PerformanceSlider()->GetValue(), c.performance);
        EXPECT_EQ(dialog_->CompressionRadio()->GetSelection(), c.compression);
        EXPECT_EQ(dialog_->EncryptionCheck()->GetValue(), c.encryption);
        EXPECT_EQ(dialog_->MapSaveChoice()->GetSelection(), c.mapSave);
        EXPECT_EQ(dialog_->BackupModeRadio()->GetSelection(), c.backupMode);
        // Advanced controls and the encryption box hidden, no pre/post column.
        EXPECT_FALSE(dialog_->MapSaveBox()->IsShown());
        EXPECT_FALSE(dialog_->BackupModeRadio()->IsShown());
        EXPECT_FALSE(dialog_->EncryptionBox()->IsShown());
        EXPECT_FALSE(dialog_->EncryptionCheck()->IsShown());
        EXPECT_FALSE(dialog_->PrePostBox()->IsShown());
        EXPECT_FALSE(dialog_->WideGapShown());
        EXPECT_EQ(dialog_->GetTitle(), "Korvane Agent: Options");
    }
}

// Only Control with the letter, in either case, toggles the advanced controls;
// every other key is left to the choice.
TEST_F(OptionsDialogTest, AdvancedKeyNeedsControlAlone) {
    // One dialog serves every case, so the advanced controls' state carries from one case to the
    // next.
    Build();
    struct Case {
        int code;
        int modifiers;
        bool toggles;
    };
    // The letter as the dialog defines it. Adding 'a' - 'A' gives the other case of the same
    // letter, and letter + 1 is a neighbouring letter that must not toggle.
    const int letter = OptionsDialog::kAdvancedKey;
    const Case cases[] = {
        {letter, wxMOD_CONTROL, true},
        {letter + ('a' - 'A'), wxMOD_CONTROL, true},
        {letter, wxMOD_CONTROL | wxMOD_SHIFT, false},
        {letter, wxMOD_CONTROL | wxMOD_ALT, false},
        {letter, wxMOD_NONE, false},
        {letter, wxMOD_SHIFT, false},
        {letter + 1, wxMOD_CONTROL, false},
        {WXK_DOWN, wxMOD_NONE, false},
    };
    wxChoice* choice = dialog_->SyncIntervalChoice();
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "code " << c.code << " modifiers " << c.modifiers);
        const bool shownBefore = dialog_->MapSaveBox()->IsShown();
        // The event goes straight to the choice's handler with the choice's id, as when the choice
        // has focus. The modifier flags come from the case's mask.
        wxKeyEvent key(wxEVT_KEY_DOWN);
        key.SetId(kOptionsSyncIntervalId);
        key.SetEventObject(choice);
        key.m_keyCode = c.code;
        key.SetControlDown((c.modifiers & wxMOD_CONTROL) != 0);
        key.SetShiftDown((c.modifiers & wxMOD_SHIFT) != 0);
        key.SetAltDown((c.modifiers & wxMOD_ALT) != 0);
        choice->GetEventHandler()->ProcessEvent(key);
        // A toggle is consumed. Every other key must be skipped so the choice's own keyboard
        // handling still gets it.
        EXPECT_EQ(key.GetSkipped(), !c.toggles) << "passed on to the choice";
        // The expectation is relative to the state before the key: the first case shows the
        // controls, the second hides them again.
        EXPECT_EQ(dialog_->MapSaveBox()->IsShown(), c.toggles ? !shownBefore : shownBefore);
        EXPECT_FALSE(dialog_->EncryptionBox()->IsShown());
    }
}

// The real key through the X server shows the four advanced controls and
// hides them again; the encryption box never shows.
TEST_F(OptionsDialogTest, RealControlKeyShowsAndHidesTheAdvancedControls) {
    Build();
    // The real key needs the dialog on screen, and the drain lets it be mapped before any input is
    // sent.
    dialog_->Show();
    testing::DrainEvents();
    wxUIActionSimulator input;
    wxChoice* choice = dialog_->SyncIntervalChoice();
    const wxRect area = choice->GetScreenRect();
    // The pointer is put just inside the choice's left edge at mid-height before any key is sent.
    ASSERT_TRUE(input.MouseMove(area.GetLeft() + 5, area.GetTop() + area.GetHeight() / 2));
    const std::vector<wxWindow*> advanced = {dialog_->MapSaveBox(), dialog_->MapSaveLabel(),
                                             dialog_->MapSaveChoice(), dialog_->BackupModeRadio()};
    // Two rounds of the same Control key: the first must show the four controls, the second must
    // hide them.
    for (bool shown : {true, false}) {
        // Focus is set again each round, so the simulated key lands on the choice and not on
        // whatever took focus before.
        choice->SetFocus();
        testing::DrainEvents();
        ASSERT_TRUE(input.Char('k', wxMOD_CONTROL));
        testing::DrainEvents();
        for (wxWindow* control : advanced) {
            EXPECT_EQ(control->IsShown(), shown);
        }
        EXPECT_FALSE(dialog_->EncryptionBox()->IsShown());
        EXPECT_FALSE(dialog_->EncryptionCheck()->IsShown());
    }
    // Without Control the letter does nothing special.
    choice->SetFocus();
    testing::DrainEvents();
    // A plain letter after the second round must leave the controls hidden.
    ASSERT_TRUE(input.Char('k'));
    testing::DrainEvents();
    EXPECT_FALSE(dialog_->MapSaveBox()->IsShown());
    dialog_->Hide();
}

// Accepted and refused schedule lines; the hour and the day are
// matched as text ("7" and "05" select nothing and leave the built items).
TEST_F(OptionsDialogTest, PrePostLinesAcceptedAndRefused) {
    // With both scripts present, only the file's content decides whether the schedule is accepted.
    InstallScripts();
    struct Case {
        const char* file;
        bool accepted;
        PrePostSelections selected;
    };
    using P = PrePostPeriod;
    // The selections of a freshly built dialog. Refused files and unmatched fields must leave
    // these as they are.
    const PrePostSelections built{};
    // From the table: "W:3" selects weekday item 2 and "M:31" month day item 30, so items count
    // from 0. Only ":00" and ":30" minutes are taken. D needs 0, W needs 1 to 7 and M needs 1 to
    // 31. A trailing colon is allowed, and lines after a valid first line are ignored. "7:30" is
    // accepted yet selects hour 0, because "7" matches no hour item's text.
    const Case cases[] = {
        {"07:30:W:3\r\n", true, {7, 1, P::Weekly, 2, 0}},
        {"07:30:D:0\r\n", true, {7, 1, P::Daily, 0, 0}},
        {"07:30:D:0:\r\n", true, {7, 1, P::Daily, 0, 0}},
        {"7:30:D:0\r\n", true, {0, 1, P::Daily, 0, 0}},
        {"23:00:W:7\r\n", true, {23, 0, P::Weekly, 6, 0}},
        {"00:30:M:31\r\n", true, {0, 1, P::Monthly, 0, 30}},
        {"00:30:M:05\r\n", true, {0, 1, P::Monthly, 0, 0}},
        {"08:00:D:0\r\n99:99:X:9\r\n", true, {8, 0, P::Daily, 0, 0}},
        {"24:00:D:0\r\n", false, built},
        {"-1:00:D:0\r\n", false, built},
        {"07:30:D\r\n", false, built},
        {"07::30:D:0\r\n", false, built},
        {"07:15:D:0\r\n", false, built},
        {"07:30:D:1\r\n", false, built},
        {"07:30:W:0\r\n", false, built},
        {"07:30:W:8\r\n", false, built},
        {"07:30:M:0\r\n", false, built},
        {"07:30:M:32\r\n", false, built},
        {"", false, built},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "file \"" << c.file << "\"");
        WriteDataFile("PPScheduleCfg", c.file);
        // The recorder is made before Build, because an alert would come from the constructor.
        testing::BoxRecorder boxes;
        Build();
        EXPECT_TRUE(boxes.Boxes().empty());
        // Whether the file is accepted or refused, its mere presence shows the column and the
        // wider gap.
        EXPECT_TRUE(dialog_->PrePostBox()->IsShown()) << "the column shows for any file";
        EXPECT_TRUE(dialog_->WideGapShown());
        EXPECT_EQ(dialog_->PrePostEnableCheck()->GetValue(), c.accepted);
        // Each pre/post control is enabled exactly when the Enable box is ticked by an accepted
        // file.
        for (wxWindow* control : dialog_->PrePostControls()) {
            EXPECT_EQ(control->IsEnabled(), c.accepted);
        }
        const PrePostSelections shown = dialog_->PrePostSelected();
        EXPECT_EQ(shown.hour, c.selected.hour);
        EXPECT_EQ(shown.minute, c.selected.minute);
        EXPECT_EQ(shown.period, c.selected.period);
        EXPECT_EQ(shown.weekday, c.selected.weekday);
        EXPECT_EQ(shown.monthDay, c.selected.monthDay);
    }
}

// A missing script: the alert before the dialog, the stored schedule shown
// but off; ticking Enable alerts again; with the scripts back it enables.
TEST_F(OptionsDialogTest, MissingScriptAlertsAndKeepsThePrePostFunctionOff) {
    // Only the pre script is written, so the post script is missing.
    WriteDataFile("PPScheduleCfg", "07:30:W:3\r\n");
    WriteDataFile("presync.cmd", "@echo pre\r\n");
    // The alert comes from the constructor, before the dialog is ever shown, so it must be
    // recorded from the start.
    testing::BoxRecorder boxes;
    Build();
    ASSERT_EQ(boxes.Boxes().size(), 1u);
    EXPECT_EQ(boxes.Boxes()[0].message, "Pre/Post Function scripts missing.");
    EXPECT_EQ(boxes.Boxes()[0].caption, "Korvane Agent: Alert");
    EXPECT_TRUE(boxes.Boxes()[0].style & wxICON_EXCLAMATION);
    EXPECT_FALSE(dialog_->IsShown());
    EXPECT_FALSE(dialog_->PrePostEnableCheck()->GetValue());
    EXPECT_EQ(dialog_->PrePostSelected().weekday, 2) << "the stored schedule stays selected";
    EXPECT_TRUE(Logged("AGENT: KV_OPTIONS - PPFUNCTION_SCRIPT_MISSING"));

    // Acts as a user tick: the box is set and the checkbox event is sent by hand, because SetValue
    // alone sends none.
    auto tick = [this] {
        dialog_->PrePostEnableCheck()->SetValue(true);
        wxCommandEvent click(wxEVT_CHECKBOX, kOptionsPrePostEnableId);
        click.SetEventObject(dialog_->PrePostEnableCheck());
        click.SetInt(1);
        dialog_->PrePostEnableCheck()->ProcessWindowEvent(click);
    };
    // Without the post script the tick brings a second alert and is taken back, so the controls
    // stay disabled.
    tick();
    EXPECT_EQ(boxes.Boxes().size(), 2u);
    EXPECT_FALSE(dialog_->PrePostEnableCheck()->GetValue());
    for (wxWindow* control : dialog_->PrePostControls()) {
        EXPECT_FALSE(control->IsEnabled());
    }
    // With both scripts present, the same tick stays and enables the controls with no new alert.
    WriteDataFile("postsync.cmd", "@echo post\r\n");
    tick();
    EXPECT_EQ(boxes.Boxes().size(), 2u);
    EXPECT_TRUE(dialog_->PrePostEnableCheck()->GetValue());
    for (wxWindow* control : dialog_->PrePostControls()) {
        EXPECT_TRUE(control->IsEnabled());
    }
}

// Apply: the result, the option row, the backup mode, KVW_VSS_PREPOST and
// the schedule file's exact bytes, by the touched controls, Enable and the
// manager state.
TEST_F(OptionsDialogTest, ApplyStoresOptionsAndPrePostSchedule) {
    using P = PrePostPeriod;
    struct Case {
        const char* what;
        bool moveSlider;  // to 2: syncdelay 25, a marked change
        bool enable;
        UINT32 managerState;
        PrePostSelections schedule;
        int result;
        std::optional<std::string> file;
        std::optional<std::string> prePost;  // KVW_VSS_PREPOST afterwards; "N" before
    };
    // In this table the result follows moveSlider alone: 5100 with the slider moved, 9091 without.
    // The flag becomes "Y" only when Enable is on in manager state NO, and it stays "N" under CIB
    // or BSI. Off removes both the flag and the file. Selections are written as numbers: weekday
    // item 6 becomes "W:7", and month day item 30 becomes "M:31".
    const Case cases[] = {
        {"daily, idle",
         false,
         true,
         ZQSDB_STATEMAN_NO,
         {7, 1, P::Daily, 0, 0},
         9091,
         "07:30:D:0\r\n",
         "Y"},
        {"weekly, protection",
         true,
         true,
         ZQSDB_STATEMAN_CIB,
         {23, 0, P::Weekly, 6, 0},
         5100,
         "23:00:W:7\r\n",
         "N"},
        {"monthly, full backup",
         false,
         true,
         ZQSDB_STATEMAN_BSI,
         {0, 1, P::Monthly, 0, 30},
         9091,
         "00:30:M:31\r\n",
         "N"},
        {"off", true, false, ZQSDB_STATEMAN_NO, {}, 5100, std::nullopt, std::nullopt},
    };
    InstallScripts();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The same option row is stored in every case. Only the slider can change it, so the row
        // checks below can name exact values.
        ASSERT_TRUE(StoreOptions({15, 0, 9, 0, 90, u"2"}));
        ASSERT_TRUE(StoreManagerState(c.managerState));
        // The flag starts as "N", so a "Y" afterwards proves Apply wrote it.
        ASSERT_TRUE(StorePrivate(KVW_VSS_PREPOST, u"N"));
        // An earlier schedule and its next run are left behind. Apply must replace the first or
        // remove it, and must remove the second in every case.
        WriteDataFile("PPScheduleCfg", "12:00:D:0\r\n");
        WriteDataFile("NextRunPPSched", "1800000000\r\n");
        Build();
        // A precondition: the old schedule was accepted, so Enable starts ticked and only the
        // "off" case clears it.
        ASSERT_TRUE(dialog_->PrePostEnableCheck()->GetValue());
        const int result = RunModal([&] {
            if (c.moveSlider) {
                MoveSlider(2);
            }
            dialog_->SelectPrePost(c.schedule);
            if (!c.enable) {
                dialog_->PrePostEnableCheck()->SetValue(false);
            }
            Press(wxID_OK);
        });
        EXPECT_EQ(result, c.result);
        // The dialog must have closed the database by the time the modal loop returns.
        EXPECT_FALSE(dialog_->DatabaseOpen());
        const auto row = StoredRow();
        EXPECT_EQ(row->syncint, 15u);
        EXPECT_EQ(row->syncdelay, c.moveSlider ? 25u : 0u);
        EXPECT_EQ(row->compress, 9);
        EXPECT_EQ(row->crypt, 0);
        EXPECT_EQ(row->mapsaveint, 90u);
        EXPECT_EQ(Private(KVW_BSI_DBG_VSSMODE), "2");
        EXPECT_EQ(Private(KVW_VSS_PREPOST), c.prePost);
        EXPECT_EQ(DataFileBytes("PPScheduleCfg"), c.file);
        EXPECT_FALSE(DataFileBytes("NextRunPPSched").has_value());
        // The new schedule goes through a temporary name, which must not be left behind.
        EXPECT_FALSE(DataFileBytes("PPScheduleCfg.new").has_value());
        EXPECT_TRUE(Logged("AGENT: KV_OPTIONS_SAVED"));
    }
}

// A catalog that words the hours, minutes and days differently changes what
// the dialog shows, never what it matches in the file or writes to it.
TEST_F(OptionsDialogTest, TranslatedItemsLeaveTheScheduleFileAlone) {
    // This catalog words the hour items differently, as "7 am" shows below, so matching and
    // writing by item text would go wrong here.
    ASSERT_TRUE(testing::UseTestCatalog("en_GB"));
    InstallScripts();
    WriteDataFile("PPScheduleCfg", "07:30:W:3\r\n");
    Build();
    ASSERT_TRUE(dialog_->PrePostEnableCheck()->GetValue());
    const PrePostSelections loaded = dialog_->PrePostSelected();
    EXPECT_EQ(loaded.hour, 7);
    EXPECT_EQ(loaded.minute, 1);
    EXPECT_EQ(loaded.period, PrePostPeriod::Weekly);
    EXPECT_EQ(loaded.weekday, 2);
    // The first pre/post control is the hour choice. Its text shows that the catalog's wording is
    // in use.
    auto* hour = static_cast<wxChoice*>(dialog_->PrePostControls()[0]);
    EXPECT_EQ(hour->GetStringSelection(), "7 am") << "the catalog is in use";
    EXPECT_EQ(RunModal([this] {
                  dialog_->SelectPrePost({23, 1, PrePostPeriod::Monthly, 0, 30});
                  Press(wxID_OK);
              }),
              kOptionsSavedNoRestart);
    // The file keeps the numeric form, "23:30:M:31", whatever the items say.
    EXPECT_EQ(DataFileBytes("PPScheduleCfg"), "23:30:M:31\r\n");
}

// Without PPScheduleCfg at open, Apply turns the function off: the runner's
// file and the flag go too.
TEST_F(OptionsDialogTest, ApplyWithoutScheduleFileRemovesTheRunnersState) {
    // The flag and the next run are left from before, but there is neither a schedule file nor a
    // script.
    ASSERT_TRUE(StorePrivate(KVW_VSS_PREPOST, u"Y"));
    WriteDataFile("NextRunPPSched", "1800000000\r\n");
    Build();
    EXPECT_EQ(RunModal([this] { Press(wxID_OK); }), kOptionsSavedNoRestart);
    EXPECT_FALSE(Private(KVW_VSS_PREPOST).has_value());
    EXPECT_FALSE(DataFileBytes("NextRunPPSched").has_value());
    EXPECT_FALSE(DataFileBytes("PPScheduleCfg").has_value());
}

// The new schedule cannot be written: the old file and the runner's next
// moment stay whole, the result is 9090.
TEST_F(OptionsDialogTest, FailedScheduleWriteKeepsTheOldFile) {
    InstallScripts();
    WriteDataFile("PPScheduleCfg", "12:00:D:0\r\n");
    WriteDataFile("NextRunPPSched", "1800000000\r\n");
    // A folder where the new file would be made.
    ASSERT_TRUE(std::filesystem::create_directory(machine_->DataFile("PPScheduleCfg.new")));
    Build();
    EXPECT_EQ(RunModal([this] {
                  dialog_->SelectPrePost({7, 1, PrePostPeriod::Daily, 0, 0});
                  Press(wxID_OK);
              }),
              kResultDatabaseError);
    EXPECT_EQ(DataFileBytes("PPScheduleCfg"), "12:00:D:0\r\n");
    EXPECT_EQ(DataFileBytes("NextRunPPSched"), "1800000000\r\n");
    EXPECT_TRUE(Logged("AGENT: KV_OPTIONS - PPSCHEDULECFG_CREATE_FAILED"));
    EXPECT_TRUE(Logged("AGENT: KV_OPTIONS_SAVED"));
}

// Default replaces every stored value with the dialog's defaults, including the hidden encryption
// box and the backup mode. Apply then stores them.
TEST_F(OptionsDialogTest, DefaultThenApplyStoresANewOptionRow) {
    ASSERT_TRUE(StoreOptions({60, 50, 9, 0, 120, u"2"}));
    Build();
    EXPECT_EQ(RunModal([this] {
                  Press(kOptionsDefaultId);
                  Press(wxID_OK);
              }),
              kOptionsSavedNoRestart);
    const auto row = StoredRow();
    EXPECT_EQ(row->syncint, 10u);
    EXPECT_EQ(row->syncdelay, 0u);
    EXPECT_EQ(row->compress, -1);
    EXPECT_EQ(row->crypt, 1) << "the hidden encryption box is ticked by Default";
    EXPECT_EQ(row->mapsaveint, 60u);
    EXPECT_EQ(Private(KVW_BSI_DBG_VSSMODE), "0");
}

TEST_F(OptionsDialogTest, CancelAndCloseBoxStoreNothing) {
    // The two ways to leave without Apply. Each one follows a slider move that would change
    // syncdelay if it were stored.
    const int ways[] = {wxID_CANCEL, kCloseBox};
    for (int way : ways) {
        SCOPED_TRACE(::testing::Message() << "way " << way);
        ASSERT_TRUE(StoreOptions({60, 50, 9, 0, 120, nullptr}));
        Build();
        const int result = RunModal([&] {
            MoveSlider(1);
            if (way == kCloseBox) {
                dialog_->Close();
            } else {
                Press(way);
            }
        });
        // The close box ends the dialog with its own id, while Cancel ends it with wxID_CANCEL.
        EXPECT_EQ(result, way == kCloseBox ? kOptionsDialogId : wxID_CANCEL);
        EXPECT_FALSE(dialog_->DatabaseOpen());
        // 50 is the stored value, so the move to position 1 was dropped. The backup mode also
        // stays absent, as it was stored.
        EXPECT_EQ(StoredRow()->syncdelay, 50u);
        EXPECT_FALSE(Private(KVW_BSI_DBG_VSSMODE).has_value());
    }
}

TEST_F(OptionsDialogTest, UnreadableDatabaseEndsWithoutShowing) {
    // A folder in the database's place makes the open fail.
    std::filesystem::remove(machine_->DataFile("KVAgent.db"));
    ASSERT_TRUE(std::filesystem::create_directory(machine_->DataFile("KVAgent.db")));
    testing::BoxRecorder boxes;
    OptionsDialog* dialog = Build();
    // Should the dialog wait for the user after all, the test ends its run.
    dialog->CallAfter([dialog] {
        if (dialog->IsModal()) {
            dialog->EndModal(0);
        }
    });
    // ShowModal must return the error without entering a loop or showing the window, and the
    // failure is logged rather than alerted.
    EXPECT_EQ(dialog_->ShowModal(), kResultDatabaseError);
    EXPECT_TRUE(boxes.Boxes().empty());
    EXPECT_TRUE(boxes.DialogsShown().empty()) << "the dialog was not shown";
    EXPECT_FALSE(dialog_->DatabaseOpen());
    EXPECT_TRUE(Logged("AGENT: KV_OPTIONS_OPEN_DB_ERR - ZQSDB_DB_OPEN_FAIL"));
}

TEST_F(OptionsDialogTest, MadeByClassName) {
    // wxCreateDynamicObject finds the class by the name it was registered under in wxWidgets'
    // class table. The object is then deleted by the test.
    wxObject* made = wxCreateDynamicObject("options");
    ASSERT_NE(made, nullptr);
    EXPECT_NE(dynamic_cast<OptionsDialog*>(made), nullptr);
    delete made;
}

// The option column's groups stand on one left edge (and one right edge),
// with the advanced groups shown too, in English and with the longer test
// catalog's texts.
TEST_F(OptionsDialogTest, OptionsFitsTheScreenGroupsShareOneLeftEdge) {
    // Each language gets a fresh dialog. The longer en_GB texts must not push any group off the
    // shared edges.
    for (const char* language : {"en", "en_GB"}) {
        SCOPED_TRACE(language);
        if (std::string(language) != "en") {
            ASSERT_TRUE(testing::UseTestCatalog(language)) << "test catalog " << language;
        }
        Build();
        // The advanced key is sent as in AdvancedKeyNeedsControlAlone, so that all five groups are
        // shown before the layout is measured.
        wxKeyEvent key(wxEVT_KEY_DOWN);
        key.SetId(kOptionsSyncIntervalId);
        key.SetEventObject(dialog_->SyncIntervalChoice());
        key.m_keyCode = OptionsDialog::kAdvancedKey;
        key.SetControlDown(true);
        dialog_->SyncIntervalChoice()->GetEventHandler()->ProcessEvent(key);
        ASSERT_TRUE(dialog_->MapSaveBox()->IsShown());
        // Layout is run so the measured rectangles reflect the advanced groups that were just
        // shown.
        dialog_->Layout();
        std::vector<wxRect> groups;
        // Groups are the shown static boxes and radio boxes among the dialog's direct children.
        // The pre/post box stands in its own column and is left out.
        for (wxWindow* child : dialog_->GetChildren()) {
            const bool group = dynamic_cast<wxStaticBox*>(child) != nullptr ||
                               dynamic_cast<wxRadioBox*>(child) != nullptr;
            if (group && child->IsShown() && child != dialog_->PrePostBox()) {
                groups.push_back(child->GetRect());
            }
        }
        // Synchronize, Performance, Compression, MAP save, Backup mode.
        ASSERT_EQ(groups.size(), 5u);
        for (const wxRect& group : groups) {
            EXPECT_EQ(group.GetLeft(), groups[0].GetLeft()) << "a group at y " << group.GetTop();
            EXPECT_EQ(group.GetRight(), groups[0].GetRight()) << "a group at y " << group.GetTop();
        }
    }
}

// Screenshots: the stored options with the advanced controls hidden and
// shown, and the loaded pre/post column, in English and Japanese.
class OptionsDialogScreenshotTest : public OptionsDialogTest,
                                    public ::testing::WithParamInterface<const char*> {};

TEST_P(OptionsDialogScreenshotTest, ShowsOptionsAndPrePostColumn) {
    const std::string language = GetParam();
    // The Japanese pictures need the agent's real catalog and locale, so a missing one fails the
    // case.
    if (language != "en") {
        ASSERT_TRUE(testing::UseAgentCatalog(language)) << "locale or catalog " << language;
    }
    // Takes the folder from the KV_SCREENSHOT_DIR macro and creates it if needed.
    const std::string dir = KV_SCREENSHOT_DIR;
    std::filesystem::create_directories(dir);
    // No schedule file is written yet, so the first two pictures have no pre/post column.
    ASSERT_TRUE(StoreOptions({30, 25, 9, 0, 90, u"1"}));
    Build();
    // Each picture shows the controls it is named after: first the stored
    // options alone, then the advanced controls, then the pre/post column.
    EXPECT_FALSE(dialog_->MapSaveBox()->IsShown());
    EXPECT_FALSE(dialog_->BackupModeRadio()->IsShown());
    EXPECT_FALSE(dialog_->PrePostBox()->IsShown());
    EXPECT_TRUE(testing::ScreenshotOfWindow(dialog_, dir + "/options-" + language + ".png"));
    wxKeyEvent key(wxEVT_KEY_DOWN);
    key.SetId(kOptionsSyncIntervalId);
    key.SetEventObject(dialog_->SyncIntervalChoice());
    key.m_keyCode = OptionsDialog::kAdvancedKey;
    key.SetControlDown(true);
    dialog_->SyncIntervalChoice()->GetEventHandler()->ProcessEvent(key);
    EXPECT_TRUE(dialog_->MapSaveBox()->IsShown());
    EXPECT_TRUE(dialog_->BackupModeRadio()->IsShown());
    EXPECT_FALSE(dialog_->PrePostBox()->IsShown());
    EXPECT_TRUE(
        testing::ScreenshotOfWindow(dialog_, dir + "/options-advanced-" + language + ".png"));
    dialog_->Hide();

    // A fresh dialog is built with the scripts and an accepted schedule, so the third picture
    // shows the column ticked.
    InstallScripts();
    WriteDataFile("PPScheduleCfg", "07:30:W:3\r\n");
    Build();
    EXPECT_TRUE(dialog_->PrePostBox()->IsShown());
    EXPECT_TRUE(dialog_->PrePostEnableCheck()->GetValue());
    EXPECT_TRUE(
        testing::ScreenshotOfWindow(dialog_, dir + "/options-prepost-" + language + ".png"));
    dialog_->Hide();
}

// One run for English and one for Japanese. The language code ends each picture's file name.
INSTANTIATE_TEST_SUITE_P(OptionsDialogScreenshot, OptionsDialogScreenshotTest,
                         ::testing::Values("en", "ja_JP"));

}  // namespace
}  // namespace kvagent
