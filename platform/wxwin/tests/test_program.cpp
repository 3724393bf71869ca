// The small wx program the harness tests run as a child (or a logon's Run
// entry): a frame with a few controls and a tray icon, on the library's
// start-up, in several modes.
#include <kvtest/test_machine.h>
#include <kvtest/wx_assert.h>
#include <stdio.h>
#include <wx/app.h>
#include <wx/button.h>
#include <wx/dcmemory.h>
#include <wx/dialog.h>
#include <wx/frame.h>
#include <wx/icon.h>
#include <wx/init.h>
#include <wx/modalhook.h>
#include <wx/panel.h>
#include <wx/sizer.h>
#include <wx/statbmp.h>
#include <wx/stattext.h>
#include <wx/taskbar.h>
#include <wx/textctrl.h>
#include <wxwin/end_session.h>
#include <wxwin/machine_time.h>
#include <wxwin/message_box.h>
#include <wxwin/program.h>

#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>

namespace {

std::string folder;
std::string mode;

void WriteFile(const std::string& name, const std::string& text) {
    std::string path = folder + "/" + name;
    std::string tmp = path + ".tmp";
    FILE* f = fopen(tmp.c_str(), "w");
    if (f != nullptr) {
        fputs(text.c_str(), f);
        fclose(f);
        rename(tmp.c_str(), path.c_str());
    }
}

wxIcon TrayIcon() {
    wxBitmap bitmap(22, 22);
    {
        wxMemoryDC dc(bitmap);
        dc.SetBackground(wxBrush(wxColour(30, 90, 170)));
        dc.Clear();
        dc.SetBrush(wxBrush(wxColour(250, 200, 40)));
        dc.SetPen(*wxTRANSPARENT_PEN);
        dc.DrawCircle(11, 11, 7);
    }
    wxIcon icon;
    icon.CopyFromBitmap(bitmap);
    return icon;
}

// The main window; `vetoClose` refuses a close that may be refused.
class TestFrame : public wxFrame {
public:
    explicit TestFrame(bool vetoClose)
        : wxFrame(nullptr, wxID_ANY, "Korvane harness test", wxPoint(40, 60), wxSize(440, 240)) {
        auto* panel = new wxPanel(this);
        auto* sizer = new wxBoxSizer(wxVERTICAL);
        sizer->Add(new wxStaticText(panel, wxID_ANY, "A wx program of the test machine"), 0, wxALL,
                   10);
        sizer->Add(new wxTextCtrl(panel, wxID_ANY, "Backup set: System (C:)"), 0,
                   wxLEFT | wxRIGHT | wxEXPAND, 10);
        sizer->Add(new wxButton(panel, wxID_OK, "Back up now"), 0, wxALL, 10);
        panel->SetSizer(sizer);
        Bind(wxEVT_CLOSE_WINDOW, [vetoClose](wxCloseEvent& event) {
            if (vetoClose && event.CanVeto()) {
                event.Veto();
                return;
            }
            event.Skip();
        });
    }
};

// Whether a window shows a picture of at least 16 pixels square.
bool HasIcon(wxWindow* window) {
    for (wxWindow* child : window->GetChildren()) {
        auto* picture = dynamic_cast<wxStaticBitmap*>(child);
        if (picture != nullptr && picture->GetBitmap().IsOk() &&
            picture->GetBitmap().GetWidth() >= 16 && picture->GetBitmap().GetHeight() >= 16) {
            return true;
        }
        if (HasIcon(child)) {
            return true;
        }
    }
    return false;
}

// Looks at each modal dialog once it runs: whether it shows an icon; answers
// it with Yes.
class IconLooker : public wxModalDialogHook {
public:
    IconLooker() { Register(); }
    ~IconLooker() override { Unregister(); }
    std::string Seen() const { return seen_; }

private:
    int Enter(wxDialog* dialog) override {
        // The generic box passes here twice (its own ShowModal, then the
        // dialog's): looked at once, built and shown by the time its loop runs.
        if (dialog == looking_) {
            return wxID_NONE;
        }
        looking_ = dialog;
        dialog->CallAfter([this, dialog] {
            seen_ = HasIcon(dialog) ? "icon" : "none";
            looking_ = nullptr;
            dialog->EndModal(wxID_YES);
        });
        return wxID_NONE;
    }
    void Exit(wxDialog*) override {}
    std::string seen_ = "unseen";
    wxDialog* looking_ = nullptr;
};

class TestApp : public wxApp {
public:
    bool OnInit() override {
        if (!kv::wxwin::Start()) {
            return false;
        }
        // After Start, which routes asserts to the log: here they end the child.
        kv::testing::InstallWxAssertHandler(/*child=*/true);
        WriteFile("thread", std::to_string(kv::wxwin::GuiThreadId()));
        if (mode == "window") {
            auto* frame = new TestFrame(false);
            frame->Show();
            tray_ = std::make_unique<wxTaskBarIcon>();
            tray_->SetIcon(TrayIcon(), "Korvane harness test");
            CallAfter([] { WriteFile("ready", "1"); });
        } else if (mode == "modal") {
            (new TestFrame(false))->Show();
            // WM_QUIT ends the dialog's loop and then the main loop.
            CallAfter([] {
                wxDialog dialog(nullptr, wxID_ANY, "Modal");
                WriteFile("ready", "1");
                dialog.ShowModal();
                WriteFile("modal-ended", "1");
            });
        } else if (mode == "owned") {
            // A frame and a modeless dialog it owns, over it; then the frame
            // is raised, as a program raises its main window while one of its
            // dialogs is open.
            auto* frame = new TestFrame(false);
            frame->Show();
            auto* dialog =
                new wxDialog(frame, wxID_ANY, "Owned dialog", wxDefaultPosition, wxSize(260, 120));
            dialog->CentreOnParent();
            dialog->Show();
            CallAfter([this, frame] {
                frame->Raise();
                CallAfter([] { WriteFile("ready", "1"); });
            });
        } else if (mode == "boxes") {
            // A box of each kind: whether it carries its icon (a picture
            // beside the text) once built, answered Yes there.
            CallAfter([] {
                IconLooker looker;
                std::string seen;
                for (long icon : {wxICON_EXCLAMATION, wxICON_QUESTION, wxICON_WARNING}) {
                    const int answer =
                        kv::wxwin::MessageBox("Something to tell.", "Korvane box", wxYES_NO | icon);
                    seen += looker.Seen() + (answer == wxYES ? " yes\n" : " other\n");
                }
                WriteFile("boxes", seen);
                wxTheApp->ExitMainLoop();
            });
        } else if (mode == "timer") {
            startMachine_ = kv::wxwin::MachineMs();
            startReal_ = std::chrono::steady_clock::now();
            timer_ = std::make_unique<kv::wxwin::MachineTimer>([this] {
                auto real = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::steady_clock::now() - startReal_);
                WriteFile("fired", std::to_string(kv::wxwin::MachineMs() - startMachine_) + " " +
                                       std::to_string(real.count()));
                ExitMainLoop();
            });
            timer_->Start(60000, true);
        } else if (mode == "end-session") {
            CallAfter([this] { EndSessionChecks(); });
        } else if (mode == "veto" || mode == "consent" || mode == "deaf") {
            // The machine's query: "asked" gets can-veto and logging-off
            // (1/0). "veto": the window refuses a close that may be refused,
            // so the default handling vetoes; "consent": it closes; "deaf":
            // the program never answers.
            auto* frame = new TestFrame(mode == "veto");
            frame->Show();
            SetTopWindow(frame);
            Bind(wxEVT_QUERY_END_SESSION, [](wxCloseEvent& event) {
                WriteFile("asked", std::string(event.CanVeto() ? "1" : "0") + " " +
                                       (event.GetLoggingOff() ? "1" : "0"));
                while (mode == "deaf") {
                    pause();
                }
                event.Skip();
            });
            WriteFile("pid", std::to_string(getpid()));
        } else {
            return false;
        }
        return true;
    }

    int OnExit() override {
        kv::wxwin::Stop();
        tray_.reset();
        timer_.reset();
        WriteFile("exited", "1");
        return mode == "end-session" ? 5 : 0;
    }

private:
    // Each query and its answer to folder/answers, one per line; then the
    // default end, which runs OnExit and exits with its result.
    void EndSessionChecks() {
        std::string answers;
        auto ask = [&answers](const char* what, bool canVeto) {
            answers += std::string(what) + "=" +
                       (kv::wxwin::QueryEndSession(canVeto, true) ? "consent" : "veto") + "\n";
        };
        auto* refusing = new TestFrame(true);
        refusing->Show();
        SetTopWindow(refusing);
        ask("top-refuses", true);
        ask("top-refuses-forced", false);
        auto* closing = new TestFrame(false);
        closing->Show();
        SetTopWindow(closing);
        ask("top-closes", true);
        answers +=
            std::string("top-closed=") + (IsScheduledForDestruction(closing) ? "yes" : "no") + "\n";
        Bind(wxEVT_QUERY_END_SESSION, [](wxCloseEvent& event) {
            if (event.CanVeto()) {
                event.Veto();
            }
        });
        ask("handler-vetoes", true);
        ask("handler-forced", false);
        kv::wxwin::EndSession(false, true);
        answers += "not-ending=returned\n";
        WriteFile("answers", answers);
        kv::wxwin::EndSession(true, true);
        WriteFile("end-returned", "1");
    }

    std::unique_ptr<wxTaskBarIcon> tray_;
    std::unique_ptr<kv::wxwin::MachineTimer> timer_;
    uint64_t startMachine_ = 0;
    std::chrono::steady_clock::time_point startReal_;
};

}  // namespace

wxIMPLEMENT_APP_NO_MAIN(TestApp);

// argv: mode (window, modal, owned, boxes, timer, end-session, veto, consent, deaf), folder
// for its reports.
// Exits with the main loop's exit code (WM_QUIT's wParam).
KV_TEST_CHILD(wx_program) {
    if (argc < 2) {
        return 2;
    }
    mode = argv[0];
    folder = argv[1];
    char name[] = "wx_program";
    char* wxArgv[] = {name, nullptr};
    int wxArgc = 1;
    return wxEntry(wxArgc, wxArgv);
}
