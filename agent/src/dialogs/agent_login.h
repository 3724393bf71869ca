// The agent's login at the backup server from the settings dialog: the new
// login command, the older one for a server that does not know it, and the
// question whether to take over an account bound to another computer. The
// network calls run with every window of the agent disabled and the busy
// notice shown; the password is copied into a working buffer for each call
// and that buffer is zeroed as soon as the call returns.
#pragma once

#include <kv/win_types.h>
#include <wx/string.h>
#include <wx/window.h>

#include <optional>

#include "dialog_box.h"

namespace kvagent {

struct AgentLoginResult {
    UINT32 code = 0;                 // 0: the server accepted the login
    bool ownershipDeclined = false;  // the user answered No to the takeover question
    wxString clientId;               // the client id the server gave, when code is 0
};

// The busy notice comes centred on the screen, where it may stand over the
// dialog's disk list (`uncovered`): it then moves below the dialog (above it
// when the screen has no room below, else beside the list), so the list
// stays in sight while the server is asked.
void KeepNoticeOff(wxWindow* notice, wxWindow* uncovered);

// The login mode for a stored client id: "0" for an agent without one (the
// placeholder "QM"), else the stored text itself, even an empty one.
wxString LoginModeFor(const wxString& storedClientId);

// Logs the agent in (the name already lower-cased) and writes the log lines of
// each step. A login the server passes without giving a client id counts as a
// failed one (17025). Shows no failure box: that is the caller's part. The
// busy notice is kept off `uncovered` (the dialog's disk list) when given.
AgentLoginResult LogInAgent(const WCHAR* identityPath, const wxString& server, const wxString& name,
                            const wxString& password, const wxString& storedClientId,
                            wxWindow* uncovered = nullptr);

// What a refused or failed login ends in: its box (none for a declined
// takeover) and its log line, written after the box.
struct FailedLoginReport {
    std::optional<DialogBox> box;
    wxString logLine;
};
FailedLoginReport ReportOfFailedLogin(const AgentLoginResult& result);

}  // namespace kvagent
