// The agent's dialogs, opened through one function. The agent core passes
// each dialog's construction arguments and acts on what it returns; which
// dialogs answer is chosen at link time (the product's real dialogs, or the
// tests' build with stand-ins for some of them).
#pragma once

#include <wx/gdicmn.h>
#include <wx/string.h>
#include <wx/window.h>

namespace kvagent {

struct AgentState;

enum class AgentDialog {
    BackupType,        // "backUp", modal
    ScheduleBackup,    // modal
    Settings,          // "configure", modal
    Options,           // modal
    About,             // modal
    BadSectorWarning,  // modal
    ShutDown,          // modeless: opened after a vetoed end of the session
};

// What the agent core constructs a dialog with.
struct DialogArgs {
    // The agent's state: busy while a modal dialog is open; the shutdown
    // dialog's session-end flags, database connection and language.
    AgentState* state = nullptr;
    wxWindow* parent = nullptr;
    wxWindowID id = wxID_ANY;
    wxString caption;
    wxPoint position = wxDefaultPosition;
    wxSize size = wxDefaultSize;
    long style = 0;
};

// The shared result codes beside the button ids.
inline constexpr int kDialogSaved = 5100;
inline constexpr int kDialogCancelled = 5101;
inline constexpr int kDialogSavedNoRestart = 9091;
inline constexpr int kDialogSaveFailed = 9090;

// Each dialog's id, caption (translated, expanded where the agent expands
// it), position, size and style, with the agent's state and the given parent
// (ShutDown takes none).
DialogArgs DefaultDialogArgs(AgentDialog dialog, AgentState& state, wxWindow* parent);

// Opens the dialog. A modal dialog is shown and destroyed; the result is the
// id it ended with. ShutDown is shown modeless and destroys itself when it is
// done; the result is 0.
int OpenAgentDialog(AgentDialog dialog, const DialogArgs& args);

}  // namespace kvagent
