#include "wxwin/message_box.h"

#include <libintl.h>
#include <wx/generic/msgdlgg.h>

namespace kv::wxwin {
namespace {

// A button word as GTK words it in the program's language ("_Yes"), with
// the toolkit's mnemonic mark.
wxString GtkWord(const char* word) {
    wxString text = wxString::FromUTF8(dgettext("gtk30", word));
    text.Replace("&", "&&");
    text.Replace("_", "&");
    return text;
}

}  // namespace

int MessageBox(const wxString& message, const wxString& caption, long style, wxWindow* parent) {
    // As wxMessageBox: an icon for its kind when none is named (unless
    // wxICON_NONE asks for none).
    long boxStyle = style;
    if ((style & wxICON_NONE) == 0 && (style & wxICON_MASK) == 0) {
        boxStyle |= (style & wxYES) != 0 ? wxICON_QUESTION : wxICON_INFORMATION;
    }
    wxGenericMessageDialog box(parent, message, caption, boxStyle);
    box.SetYesNoCancelLabels(GtkWord("_Yes"), GtkWord("_No"), GtkWord("_Cancel"));
    box.SetOKLabel(GtkWord("_OK"));
    switch (box.ShowModal()) {
        case wxID_YES:
            return wxYES;
        case wxID_NO:
            return wxNO;
        case wxID_OK:
            return wxOK;
        case wxID_HELP:
            return wxHELP;
        default:
            return wxCANCEL;
    }
}

}  // namespace kv::wxwin
