// The main window's controls showing one state display, as the state logic
// makes it from rows and schedule lines, after the displays by which the
// agent reaches it, for the screenshots of the window tests. argv: language
// ("en" or "ja_JP"), a folder, the displays' names. The displays are shown
// one after another: for each, the file "<index>" in the folder receives the
// window's and the banner picture's screen positions once it is shown, and
// the next follows when the test wrote "<index>.done". After the positions
// come the links that a person could not read: each shown link narrower than
// its text or touching another shown link, by label, "|" apart ("-" when
// every link is whole). The second line names the same way the shown links
// that leave their panel or whose panel leaves the frame drawn around it.
// Then one line per shown link: "link", its id and its rectangle on the
// screen (x y width height). The file "<index>.menu", written first, holds
// the menu links the display leaves enabled. A click on Backup opens a modal
// box, as the agent's dialogs do: "<index>.opened" is written once it shows,
// it ends when the test writes "<index>.close", and "<index>.closed" follows.
// Every link's event adds a line with the link's id to "<index>.events"; the
// file "<index>.focus" holds the id of the window the keyboard is on, written
// anew each time the keyboard moves on.
#include <kvStateDb.h>
#include <kvtest/wx_assert.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <win32/wtext.h>
#include <wx/app.h>
#include <wx/dcclient.h>
#include <wx/dialog.h>
#include <wx/hyperlink.h>
#include <wx/panel.h>
#include <wx/intl.h>
#include <wx/log.h>
#include <unistd.h>
#include <wx/statbmp.h>
#include <wx/timer.h>

#include <functional>
#include <map>
#include <memory>

#include "agent_globals.h"
#include "backup_progress_display.h"
#include "backup_step_links.h"
#include "coloured_link.h"
#include "command_checks.h"
#include "main_state_choice.h"
#include "main_window_layout.h"
#include "protection_display.h"
#include "schedule_display.h"
#include "schedule_files.h"
#include "status_texts.h"

namespace {

using namespace kvagent;

// 2026-12-13 09:30 UTC, the backup's snapshot; syncs an hour later.
constexpr std::uint64_t kSnapSince1601 = 1797154200ull + 11644473600ull;

void SetText(WCHAR (&field)[ZQSDB_TEXT_CHARS], const char* text) {
    KvUtf8ToUtf16(field, ZQSDB_TEXT_CHARS, text);
}

MainStateInput Configured() {
    MainStateInput input;
    SetText(input.config.client, "pc-1");
    SetText(input.config.server, "10.0.0.5");
    SetText(input.config.disk, "1");
    input.bsi.lastsnapsec = kSnapSince1601;
    input.cib.lastsyncsec = kSnapSince1601 + 3600;
    return input;
}

// One step of the way to a display, drawn on the window's controls as the
// agent draws it.
using WindowStep = std::function<void(MainWindowControls&)>;

WindowStep Drawn(StateDisplay display) {
    return [display](MainWindowControls& controls) { ApplyStateDisplay(controls, display); };
}

// A step of the backup progress thread: its display, then the menu links as
// the thread leaves them.
WindowStep Drawn(BackupStep step) {
    return [step](MainWindowControls& controls) {
        ApplyStateDisplay(controls, step.display);
        ApplyBackupStepMenuLinks(controls, step);
    };
}

StateDisplay Main(const std::function<void(MainStateInput&)>& rows) {
    MainStateInput input = Configured();
    rows(input);
    return ChooseMainState(input).display;
}

BackupStep Backup(UINT32 state, UINT32 type, UINT32 readerr = 0) {
    BackupRows rows;
    rows.bsi.state = state;
    rows.bsi.bsitype = type;
    rows.bsi.percent = 37;
    rows.bsi.bytes = 2048ull * 1024 * 3;
    rows.bsi.lastsnapsec = kSnapSince1601;
    rows.bsi.errcode1 = 153;
    rows.state.readerr = readerr;
    SetText(rows.bsi.elapsed, "00:12:40");
    SetText(rows.bsi.eta, "00:21:35");
    return BackupProgressStep(rows);
}

StateDisplay Protection(bool paused, UINT32 state, std::uint64_t age, UINT32 errcode1 = 0) {
    ProtectionInput input;
    input.paused = paused;
    input.cib.state = state;
    input.cib.errcode1 = errcode1;
    input.cib.lastsyncsec = kSnapSince1601 + 3600;
    input.bsi.lastsnapsec = kSnapSince1601;
    input.secondsSinceLastSync = age;
    return ChooseProtectionDisplay(input).display;
}

// The protection refresher's first display, before its first refresh.
StateDisplay ProtectionStart() {
    DbBsiRow bsi{};
    DbCibRow cib{};
    bsi.lastsnapsec = kSnapSince1601;
    cib.state = 1;
    cib.lastsyncsec = kSnapSince1601 + 3600;
    return ProtectionStartDisplay(bsi, cib);
}

StateDisplay Schedule(const char* line) {
    std::vector<wxString> lines = {line};
    return ScheduleStateDisplay(ReadScheduleLines(lines, time(nullptr), UiLanguage));
}

// Each display with the steps that lead to it, as the agent reaches it: a
// backup's displays follow the progress thread's start, the protection
// displays the refresher's first display (which set the menu links).
std::vector<WindowStep> DisplaySteps(const std::string& name) {
    using Steps = std::vector<WindowStep>;
    const auto mainState = [](const std::function<void(MainStateInput&)>& rows) {
        return Steps{Drawn(Main(rows))};
    };
    const auto backup = [](std::vector<BackupStep> progress) {
        Steps steps{Drawn(BackupStartStep())};
        for (BackupStep& step : progress) {
            steps.push_back(Drawn(std::move(step)));
        }
        return steps;
    };
    const auto protection = [](bool paused, UINT32 state, std::uint64_t age, UINT32 errcode1 = 0) {
        return Steps{Drawn(ProtectionStart()), Drawn(Protection(paused, state, age, errcode1))};
    };
    const std::map<std::string, std::function<Steps()>> displays = {
        {"loading", [] { return Steps{}; }},
        {"init-error",
         [&] {
             return mainState(
                 [](MainStateInput& in) { in.stateResult = ZQSDB_ERR_INVALID_HANDLE; });
         }},
        {"N1",
         [&] { return mainState([](MainStateInput& in) { SetText(in.config.client, "QM"); }); }},
        {"N2", [&] { return mainState([](MainStateInput&) {}); }},
        {"N3",
         [&] {
             return mainState([](MainStateInput& in) {
                 in.bsi.state = 4;
                 in.bsi.bsitype = 2;
                 in.cib.state = 5;
                 in.cib.errcode1 = 153;
             });
         }},
        {"N4",
         [&] {
             return mainState([](MainStateInput& in) {
                 in.bsi.state = 4;
                 in.bsi.bsitype = 2;
                 in.cib.state = 4;
             });
         }},
        {"N5",
         [&] {
             return mainState([](MainStateInput& in) {
                 in.bsi.state = 5;
                 in.bsi.bsitype = 1;
                 in.bsi.errcode1 = 153;
             });
         }},
        {"N6",
         [&] {
             return mainState([](MainStateInput& in) {
                 in.bsi.state = 4;
                 in.bsi.bsitype = 3;
             });
         }},
        {"N7",
         [&] {
             return mainState([](MainStateInput& in) {
                 in.bsi.state = 4;
                 in.bsi.bsitype = 1;
                 in.state.readerr = 1;
             });
         }},
        {"D0", [&] { return backup({}); }},
        {"D2", [&] { return backup({Backup(2, 1)}); }},
        {"D3", [&] { return backup({Backup(3, 1)}); }},
        {"D4", [&] { return backup({Backup(4, 3)}); }},
        {"D5", [&] { return backup({Backup(4, 1)}); }},
        {"D6", [&] { return backup({Backup(4, 2)}); }},
        {"D7", [&] { return backup({Backup(5, 2)}); }},
        {"P", [&] { return protection(true, 1, 0); }},
        {"A1", [&] { return protection(false, 1, 0); }},
        {"A1-error", [&] { return protection(false, 1, 0, 153); }},
        {"A2", [&] { return protection(false, 1, 90000); }},
        {"A3", [&] { return protection(false, 2, 0); }},
        {"C", [&] { return protection(false, 3, 0); }},
        {"X", [&] { return protection(false, 4, 0); }},
        {"F", [&] { return protection(false, 5, 0, 153); }},
        {"schedule-enabled", [] { return Steps{Drawn(Schedule("13:12:2099:09:30:OTB"))}; }},
        {"schedule-lapsed", [] { return Steps{Drawn(Schedule("13:12:2025:09:30:CPB"))}; }},
        {"schedule-unknown", [] { return Steps{Drawn(Schedule("31:02:2099:10:00:CPB"))}; }},
        // The commands' displays, each after the display it changes.
        {"settings-saved",
         [&] {
             Steps steps = mainState([](MainStateInput& in) { SetText(in.config.client, "QM"); });
             steps.push_back(Drawn(SettingsSavedDisplay()));
             return steps;
         }},
        {"cancelling-backup",
         [&] {
             Steps steps = backup({Backup(2, 1)});
             steps.push_back(Drawn(CancellingDisplay(_("Cancelling Backup..."))));
             return steps;
         }},
        {"cancelling-protection",
         [&] {
             Steps steps = protection(false, 1, 0);
             steps.push_back(Drawn(CancellingDisplay(_("Cancelling Protection..."))));
             return steps;
         }},
        // The protection that follows its first backup, in the same window.
        {"A1-after-D6",
         [&] {
             Steps steps = backup({Backup(4, 2)});
             for (WindowStep& step : protection(false, 1, 0)) {
                 steps.push_back(std::move(step));
             }
             return steps;
         }},
    };
    auto found = displays.find(name);
    if (found == displays.end()) {
        fprintf(stderr, "unknown display %s\n", name.c_str());
        exit(2);
    }
    return found->second();
}

class StateWindowProgram : public wxApp {
public:
    bool OnInit() override {
        kv::testing::InstallWxAssertHandler(true);
        if (argc < 4) {
            fprintf(stderr, "usage: language folder display...\n");
            return false;
        }
        setenv("TZ", "UTC", 1);
        tzset();
        wxString language = argv[1];
        folder_ = argv[2].utf8_string();
        for (int i = 3; i < argc; ++i) {
            names_.push_back(argv[i].utf8_string());
        }
        if (language == "ja_JP") {
            locale_ = std::make_unique<wxLocale>();
            wxLog::EnableLogging(false);
            locale_->Init(wxLANGUAGE_JAPANESE, wxLOCALE_LOAD_DEFAULT);
            wxLog::EnableLogging(true);
            locale_->AddCatalogLookupPathPrefix(KV_AGENT_LANG_DIR);
            locale_->AddCatalog("KorvaneAgent");
            UiLanguage = "ja_JP";
        }
        Bind(wxEVT_TIMER, [this](wxTimerEvent&) { NextWhenDone(); });
        ShowDisplay();
        return true;
    }

private:
    // A fresh window with the loading display, then the display's steps.
    void ShowDisplay() {
        if (window_ != nullptr) {
            window_->Destroy();
        }
        const std::string& name = names_[shown_];
        window_ = new wxDialog(nullptr, 10000, "", wxDefaultPosition, wxSize(400, 550),
                               wxCAPTION | wxSYSTEM_MENU | wxCLOSE_BOX | wxMINIMIZE_BOX);
        controls_ = BuildMainWindowControls(*window_);
        ShowLoadingDisplay(*window_, controls_);
        MainStateInput rows = Configured();
        if (name == "N1" || name == "loading" || name == "init-error") {
            SetText(rows.config.client, "QM");
        }
        AgentLabels labels = AgentLabelsOf(rows.config.client, rows.config.server);
        ShowAgentLabels(controls_, labels.name, labels.server);
        for (const WindowStep& step : DisplaySteps(name)) {
            step(controls_);
        }
        window_->Layout();
        window_->Centre(wxBOTH);
        // A window manager frames the window before it is drawn: the report
        // waits for the first paint and a position that holds still.
        painted_ = false;
        reported_ = false;
        focusReported_ = wxID_NONE;
        lastPosition_ = wxDefaultPosition;
        controls_.panelDetail->Bind(wxEVT_PAINT, [this](wxPaintEvent& event) {
            painted_ = true;
            event.Skip();
        });
        // Every link's event handled here (one left to the toolkit opens its
        // label as an address in a browser).
        window_->Bind(wxEVT_HYPERLINK, [this](wxHyperlinkEvent& event) {
            AppendLine(Index() + ".events", std::to_string(event.GetId()));
            if (event.GetId() == kIdBackupLink) {
                OpenBox();
            }
        });
        window_->Show();
        poll_.SetOwner(this);
        poll_.Start(20);
    }

    // Each tick: the report once the window is on the screen, then the next
    // display when the test has taken its picture ("<index>.done").
    void NextWhenDone() {
        if (!reported_) {
            if (painted_) {
                const wxPoint position = window_->GetScreenPosition();
                reported_ = position == lastPosition_;
                if (reported_) {
                    WriteReady();
                }
                lastPosition_ = position;
            }
            return;
        }
        ReportFocus();
        std::string done = folder_ + "/" + std::to_string(shown_) + ".done";
        if (access(done.c_str(), F_OK) != 0) {
            return;
        }
        poll_.Stop();
        if (++shown_ == names_.size()) {
            window_->Destroy();
            ExitMainLoop();
            return;
        }
        ShowDisplay();
    }

    // A modal box over the window, which takes the pointer from it while it
    // is open.
    void OpenBox() {
        const std::string index = Index();
        wxDialog box(window_, wxID_ANY, "Box", wxDefaultPosition, wxSize(200, 100));
        wxTimer poll(&box);
        bool opened = false;
        box.Bind(wxEVT_TIMER, [&](wxTimerEvent&) {
            if (!opened && box.IsShownOnScreen()) {
                opened = true;
                TouchFile(index + ".opened");
            }
            if (access((index + ".close").c_str(), F_OK) == 0) {
                poll.Stop();
                box.EndModal(wxID_OK);
            }
        });
        poll.Start(20);
        box.ShowModal();
        TouchFile(index + ".closed");
    }

    // The window the keyboard is on, when it moved on.
    void ReportFocus() {
        const wxWindow* focus = wxWindow::FindFocus();
        const int id = focus != nullptr ? focus->GetId() : wxID_NONE;
        if (id != focusReported_) {
            focusReported_ = id;
            WriteWhole(Index() + ".focus", std::to_string(id));
        }
    }

    std::string Index() const { return folder_ + "/" + std::to_string(shown_); }

    static void AppendLine(const std::string& path, const std::string& line) {
        FILE* file = fopen(path.c_str(), "a");
        if (file != nullptr) {
            fprintf(file, "%s\n", line.c_str());
            fclose(file);
        }
    }

    // The file's text replaced whole: a reader never sees it half written.
    static void WriteWhole(const std::string& path, const std::string& text) {
        const std::string temporary = path + ".new";
        FILE* file = fopen(temporary.c_str(), "w");
        if (file == nullptr) {
            return;
        }
        fprintf(file, "%s\n", text.c_str());
        fclose(file);
        rename(temporary.c_str(), path.c_str());
    }

    static void TouchFile(const std::string& path) {
        FILE* file = fopen(path.c_str(), "w");
        if (file != nullptr) {
            fclose(file);
        }
    }

    // The detail box's shown links a person cannot read whole: cut, or
    // nearer to another than a space.
    static constexpr int kLinkGap = 6;
    std::string UnreadableLinks() const {
        std::vector<wxHyperlinkCtrlBase*> shown;
        for (wxHyperlinkCtrlBase* link :
             {controls_.linkPauseSync, controls_.linkResumeSync, controls_.linkAction,
              controls_.linkBadSector, controls_.linkDeleteSchedule}) {
            if (link->IsShown() && !link->GetLabel().empty()) {
                shown.push_back(link);
            }
        }
        std::string unreadable;
        auto add = [&unreadable](const wxHyperlinkCtrlBase* link) {
            unreadable += (unreadable.empty() ? "" : "|") + link->GetLabel().utf8_string();
        };
        for (size_t i = 0; i < shown.size(); ++i) {
            wxClientDC dc(shown[i]);
            dc.SetFont(shown[i]->GetFont());
            const wxRect rect = shown[i]->GetRect();
            bool cut = dc.GetTextExtent(shown[i]->GetLabel()).x > rect.width ||
                       rect.GetLeft() < 0 ||
                       rect.GetRight() >= controls_.panelDetail->GetClientSize().x;
            // Two links closer than a space's width read as one.
            const wxRect apart = wxRect(rect).Inflate(kLinkGap / 2, 0);
            for (size_t j = 0; j < shown.size(); ++j) {
                cut = cut || (j != i && apart.Intersects(
                                            wxRect(shown[j]->GetRect()).Inflate(kLinkGap / 2, 0)));
            }
            if (cut) {
                add(shown[i]);
            }
        }
        return unreadable.empty() ? "-" : unreadable;
    }

    // The menu links the display leaves enabled, by label in the menu's
    // order ("-" when none is).
    std::string EnabledMenuLinks() const {
        std::string enabled;
        for (const auto& [link, label] : {std::pair{controls_.linkBackup, "Backup"},
                                          std::pair{controls_.linkSettings, "Settings"},
                                          std::pair{controls_.linkOptions, "Options"}}) {
            if (link->IsEnabled()) {
                enabled += std::string(enabled.empty() ? "" : " ") + label;
            }
        }
        return enabled.empty() ? "-" : enabled;
    }

    // Every link with its panel and the frame around the panel: the picture
    // above the panel and the two sides, whose inner edges the panel keeps to.
    struct LinkPanel {
        wxWindow* panel;
        int frameTop;
        int frameLeft;
        int frameRight;
        std::vector<wxHyperlinkCtrlBase*> links;
    };
    std::vector<LinkPanel> LinkPanels() const {
        return {
            {window_->FindWindow(kIdMenuPanel),
             10033,
             10034,
             10035,
             {controls_.linkBackup, controls_.linkSettings, controls_.linkOptions,
              controls_.linkAbout}},
            {controls_.panelDetail,
             10039,
             10040,
             10041,
             {controls_.linkPauseSync, controls_.linkResumeSync, controls_.linkAction,
              controls_.linkBadSector, controls_.linkDeleteSchedule}},
        };
    }

    static wxRect ScreenRect(const wxWindow* window) {
        return wxRect(window->GetScreenPosition(), window->GetSize());
    }

    static bool Shown(const wxHyperlinkCtrlBase* link) {
        return link->IsShown() && !link->GetLabel().empty();
    }

    // The shown links outside their panel, or in a panel wider than the
    // frame drawn around it.
    std::string LinksOutsideTheirPanel() const {
        std::string outside;
        for (const LinkPanel& box : LinkPanels()) {
            const wxRect top = ScreenRect(window_->FindWindow(box.frameTop));
            const int innerLeft = top.GetLeft() + window_->FindWindow(box.frameLeft)->GetSize().x;
            const int innerRight =
                top.GetRight() - window_->FindWindow(box.frameRight)->GetSize().x;
            const wxRect panel = ScreenRect(box.panel);
            const bool panelInFrame =
                panel.GetLeft() >= innerLeft && panel.GetRight() <= innerRight;
            for (const wxHyperlinkCtrlBase* link : box.links) {
                if (Shown(link) && (!panelInFrame || !panel.Contains(ScreenRect(link)))) {
                    outside += (outside.empty() ? "" : "|") + link->GetLabel().utf8_string();
                }
            }
        }
        return outside.empty() ? "-" : outside;
    }

    void WriteReady() {
        wxPoint window = window_->GetScreenPosition();
        wxPoint banner = controls_.pictureBanner->GetScreenPosition();
        std::string ready = folder_ + "/" + std::to_string(shown_);
        // Written before the positions, which the test waits for.
        FILE* menu = fopen((ready + ".menu").c_str(), "w");
        if (menu == nullptr) {
            return;
        }
        fprintf(menu, "%s\n", EnabledMenuLinks().c_str());
        fclose(menu);
        std::string temporary = ready + ".new";
        FILE* file = fopen(temporary.c_str(), "w");
        if (file == nullptr) {
            return;
        }
        fprintf(file, "%d %d %d %d %s\n", window.x, window.y, banner.x, banner.y,
                UnreadableLinks().c_str());
        fprintf(file, "%s\n", LinksOutsideTheirPanel().c_str());
        for (const LinkPanel& box : LinkPanels()) {
            for (const wxHyperlinkCtrlBase* link : box.links) {
                if (Shown(link)) {
                    const wxRect rect = ScreenRect(link);
                    fprintf(file, "link %d %d %d %d %d\n", link->GetId(), rect.x, rect.y,
                            rect.width, rect.height);
                }
            }
        }
        fclose(file);
        rename(temporary.c_str(), ready.c_str());
    }

    std::vector<std::string> names_;
    size_t shown_ = 0;
    std::string folder_;
    wxDialog* window_ = nullptr;
    MainWindowControls controls_;
    std::unique_ptr<wxLocale> locale_;
    wxTimer poll_;
    bool painted_ = false;
    bool reported_ = false;
    int focusReported_ = wxID_NONE;
    wxPoint lastPosition_;
};

}  // namespace

wxIMPLEMENT_APP(StateWindowProgram);
