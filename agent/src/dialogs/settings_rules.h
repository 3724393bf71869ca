// What the settings dialog's Apply and Cancel do, apart from the window:
// Apply checks the typed fields, makes the communication id, logs the agent
// in and stores the config row, dsk.toc and the cleared flags; Cancel throws
// away what the dialog made. The dialog collects its fields, hands them over
// with the services below and shows the outcome.
#pragma once

#include <kvStateDb.h>
#include <wx/string.h>

#include <functional>
#include <optional>
#include <vector>

#include "agent_login.h"
#include "dialog_box.h"
#include "text_helpers.h"

namespace kvagent {

// The fields as the person left them when Apply was clicked.
struct SettingsFields {
    wxString server;
    wxString name;  // as typed; Apply lower-cases it
    wxString password;
    std::vector<bool> ticked;      // one per disk of the list
    std::vector<bool> selectable;  // whether the disk's check box can be chosen
};

// What Apply and Cancel use of the agent. The product's are the dialog's
// database, the agent's log, the data folder's files and the login at the
// backup server.
struct SettingsServices {
    ZQSDB_DBHANDLE database = nullptr;  // held by the dialog since its build
    LogLine log;
    // The identity file's path; false when it has none.
    std::function<bool(WideBuffer& path)> identityPath;
    // Makes the identity file; 0 when made.
    std::function<int(const WCHAR* path)> createIdentity;
    std::function<void(const WCHAR* path)> deleteIdentity;
    std::function<AgentLoginResult(const WCHAR* identityPath, const wxString& server,
                                   const wxString& name, const wxString& password,
                                   const wxString& storedClientId)>
        logIn;
    // Writes dsk.toc from the disk table the dialog listed; the disk
    // library's code, 0 when written.
    std::function<UINT32()> writeDiskToc;
    // Removes struct.toc, the service's disk table the dialog listed.
    std::function<void()> removeDiskTable;
};

// What the dialog shows and how it ends after Apply.
struct SettingsOutcome {
    std::optional<DialogBox> box;  // shown without a parent window
    // What comes once the box is answered (its log line, then the identity
    // file thrown away), at once when there is no box; empty: nothing.
    std::function<void()> afterBox;
    // The dialog ends with it (10005 stored, 9090 a row could not be
    // written), its database closed; none: it stays for another try.
    std::optional<int> result;
};

// Apply. `config` is the row the dialog read at its build: a login the
// server passed writes the server, the name, the disk choice and the client
// id into it before storing it. dsk.toc that cannot be written is only
// logged; the flags are cleared all the same. A communication id that
// cannot be made, or a failed login, ends in its box first: its log line,
// and after a login the identity file thrown away, are `afterBox`.
SettingsOutcome ApplySettings(const SettingsFields& fields, DbConfigRow& config,
                              const SettingsServices& services);

// The question before a cancel (the dialog's Cancel or its close box).
DialogBox CancelSettingsQuestion();

// A confirmed cancel: struct.toc and the identity file thrown away.
void CancelSettings(const SettingsServices& services);

}  // namespace kvagent
