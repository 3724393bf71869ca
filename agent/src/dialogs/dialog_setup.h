// What every agent dialog does the same way when it is made: its class
// registered for creation by name under the run-time class name the agent
// core asks for, and its window created, filled, fitted and centred.
#pragma once

#include <wx/dialog.h>

#include <functional>

// Registers Class for creation by name under runtimeName (the name the agent
// core uses, which is not the C++ class name). Pairs with
// wxDECLARE_DYNAMIC_CLASS(Class) in the class.
#define KV_DIALOG_CLASS_INFO(Class, runtimeName)                                             \
    wxClassInfo Class::ms_classInfo(wxT(runtimeName), &wxDialog::ms_classInfo, nullptr,      \
                                    static_cast<int>(sizeof(Class)), Class::wxCreateObject); \
    wxClassInfo* Class::GetClassInfo() const {                                               \
        return &Class::ms_classInfo;                                                         \
    }                                                                                        \
    wxObject* Class::wxCreateObject() {                                                      \
        return new Class;                                                                    \
    }

namespace kvagent {

// Creates the dialog's window with events blocked from its parent, has
// createControls build its contents, sizes it to its sizer's needs and
// centres it. Returns true, as the dialogs' Create always has.
bool CreateDialogWindow(wxDialog& dialog, wxWindow* parent, wxWindowID id, const wxString& caption,
                        const wxPoint& position, const wxSize& size, long style,
                        const std::function<void()>& createControls,
                        const wxString& name = wxASCII_STR(wxDialogNameStr));

}  // namespace kvagent
