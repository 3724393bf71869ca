// Message boxes with their icons. GTK 3's own message dialog, which the
// toolkit's wxMessageBox shows on GTK, no longer draws the icon of its
// message type (the type only sets the dialog's role), so a box asked for
// with wxICON_EXCLAMATION, wxICON_QUESTION or wxICON_WARNING shows none. A
// Windows box always shows it: these boxes are the toolkit's generic message
// dialog, which draws the icon from the icon theme, with GTK's own button
// words ("Yes", "No", "OK", "Cancel" in the program's language).
#pragma once

#include <wx/msgdlg.h>
#include <wx/string.h>
#include <wx/window.h>

namespace kv::wxwin {

// As wxMessageBox: the same styles, and the answer as wxYES, wxNO, wxOK or
// wxCANCEL. A Yes/No box without Cancel cannot be closed without an answer,
// as on Windows.
int MessageBox(const wxString& message, const wxString& caption = wxMessageBoxCaptionStr,
               long style = wxOK | wxCENTRE, wxWindow* parent = nullptr);

}  // namespace kv::wxwin
