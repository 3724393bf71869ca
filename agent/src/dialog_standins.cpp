// The dialogs of the agent's test build. The settings and backup-type
// dialogs are the real ones. Any other modal dialog is not shown: it
// returns the id that the test put into the environment as
// KVAGENT_DIALOG_<dialog id> (its close box's id when none). The shutdown
// dialog is a real modeless window with one button per choice, which does
// what the agent core relies on: a choice sets EndSessionAllowed before it
// asks the machine to end the session, and Cancel or the close box clears
// both flags.
#include <win32/process.h>
#include <win32/security.h>
#include <win32/sysinfo.h>
#include <wx/app.h>
#include <wx/button.h>
#include <wx/dialog.h>
#include <wx/sizer.h>
#include <wx/stattext.h>

#include <cstdlib>
#include <string>

#include "agent_app.h"
#include "agent_dialogs.h"
#include "agent_log.h"
#include "agent_state.h"
#include "real_dialogs.h"
#include "session_end.h"

namespace kvagent {
namespace {

// Shut-downs and restarts need the privilege enabled; false when the account
// does not hold it.
bool EnableShutdownPrivilege() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token)) {
        return false;
    }
    TOKEN_PRIVILEGES privileges{};
    privileges.PrivilegeCount = 1;
    privileges.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
    bool enabled =
        LookupPrivilegeValueW(nullptr, SE_SHUTDOWN_NAME, &privileges.Privileges[0].Luid) &&
        AdjustTokenPrivileges(token, FALSE, &privileges, 0, nullptr, nullptr) &&
        GetLastError() == 0;
    CloseHandle(token);
    return enabled;
}

struct Choice {
    const char* label;
    UINT flags;  // ExitWindowsEx's; unused for Cancel
    bool needsPrivilege;
    const char* refusal;
};

const Choice kChoices[] = {
    {"Shut down", EWX_POWEROFF, true, "Unable to shutdown system"},
    {"Restart", EWX_REBOOT, true, "Unable to restart system"},
    {"Log off", EWX_LOGOFF, false, "Unable to log off system"},
};

class ShutDownStandIn : public wxDialog {
public:
    explicit ShutDownStandIn(const DialogArgs& args)
        : wxDialog(args.parent, args.id, args.caption, args.position, args.size, args.style) {
        auto* sizer = new wxBoxSizer(wxVERTICAL);
        sizer->Add(new wxStaticText(this, wxID_ANY,
                                    LogoffRequested == 1 ? "A log-off was held."
                                                         : "A shutdown or restart was held."),
                   0, wxALL, 8);
        for (const Choice& choice : kChoices) {
            auto* button = new wxButton(this, wxID_ANY, choice.label);
            button->Bind(wxEVT_BUTTON, [this, &choice](wxCommandEvent&) { Choose(choice); });
            sizer->Add(button, 1, wxEXPAND | wxLEFT | wxRIGHT | wxBOTTOM, 8);
        }
        auto* cancel = new wxButton(this, wxID_ANY, "Cancel");
        cancel->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { Withdraw(); });
        sizer->Add(cancel, 1, wxEXPAND | wxLEFT | wxRIGHT | wxBOTTOM, 8);
        SetSizer(sizer);
        Layout();
        Bind(wxEVT_CLOSE_WINDOW, [this](wxCloseEvent&) { Withdraw(); });
    }

private:
    void Choose(const Choice& choice) {
        EndSessionAllowed = 1;
        if ((choice.needsPrivilege && !EnableShutdownPrivilege()) ||
            !ExitWindowsEx(choice.flags, 0)) {
            EndSessionAllowed = 0;
            ShowAgentBox(choice.refusal, GetTitle(), wxOK | wxICON_ERROR);
        }
    }

    void Withdraw() {
        WithdrawShutdownChoice(wxGetApp().Database());
        Destroy();
    }
};

}  // namespace

int OpenAgentDialog(AgentDialog dialog, const DialogArgs& args) {
    switch (dialog) {
        case AgentDialog::ShutDown:
            (new ShutDownStandIn(args))->Show();
            return 0;
        case AgentDialog::Settings:
        case AgentDialog::BackupType:
            return ShowModalAgentDialog(dialog, args);
        default:
            break;
    }
    const std::string name = "KVAGENT_DIALOG_" + std::to_string(args.id);
    const char* answer = getenv(name.c_str());
    return answer != nullptr && answer[0] != 0 ? atoi(answer) : args.id;
}

}  // namespace kvagent
