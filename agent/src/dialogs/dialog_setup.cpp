/*
 * Creates every agent dialog's window the same way: events blocked from the parent, the window
 * created, filled by the callback, sized to its sizer's needs and centred.
 */
#include "dialog_setup.h"

#include <wx/sizer.h>

namespace kvagent {

bool CreateDialogWindow(wxDialog& dialog, wxWindow* parent, wxWindowID id, const wxString& caption,
                        const wxPoint& position, const wxSize& size, long style,
                        const std::function<void()>& createControls, const wxString& name) {
    // wxWS_EX_BLOCK_EVENTS keeps the dialog's command events from travelling on to the parent
    // window.
    dialog.SetExtraStyle(wxWS_EX_BLOCK_EVENTS);
    dialog.wxDialog::Create(parent, id, caption, position, size, style, name);
    createControls();
    // A dialog that built no sizer keeps the size it was given.
    if (dialog.GetSizer() != nullptr) {
        dialog.GetSizer()->SetSizeHints(&dialog);
    }
    dialog.Centre(wxBOTH);
    return true;
}

}  // namespace kvagent
