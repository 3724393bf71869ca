// A message box as the dialogs' rules ask for it: its caption, text and
// style (wxOK, wxYES_NO, the icon), shown by the dialog that asked.
#pragma once

#include <wx/string.h>
#include <wx/window.h>

#include <functional>

namespace kvagent {

struct DialogBox {
    wxString caption;
    wxString text;
    long style = 0;
};

// The agent's log as the rules write it: one line a call.
using LogLine = std::function<void(const wxString& line)>;

// Shows the box with its icon; the answer as wxYES, wxNO, wxOK or wxCANCEL.
int ShowDialogBox(const DialogBox& box, wxWindow* parent = nullptr);

}  // namespace kvagent
