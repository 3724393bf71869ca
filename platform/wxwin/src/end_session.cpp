// The end of a session for a wx program (end_session.h), with wxMSW's default
// handling of the two events.
#include "wxwin/end_session.h"

#include <wx/app.h>
#include <wx/dialog.h>
#include <wx/evtloop.h>
#include <wx/init.h>
#include <wx/toplevel.h>

#include <cstdlib>

namespace kv::wxwin {

namespace {

// Ends each modal dialog as its close box does (a close that cannot be
// refused); one whose close handler leaves it open ends with Cancel.
void EndModalDialogs() {
    for (wxWindow* top : wxTopLevelWindows) {
        auto* dialog = wxDynamicCast(top, wxDialog);
        if (dialog == nullptr || !dialog->IsModal()) {
            continue;
        }
        dialog->Close(true);
        if (dialog->IsModal()) {
            dialog->EndModal(wxID_CANCEL);
        }
    }
}

// The program's end once the session ends: its windows, OnExit, the process.
void EndProgram() {
    wxApp* app = wxDynamicCast(wxTheApp, wxApp);
    if (app == nullptr) {
        return;
    }
    // Inside a modal dialog's loop the dialog may live on its opener's
    // stack, and the opener still runs below: the dialogs end first, their
    // loops return, and the program ends from its main loop.
    const wxEventLoopBase* active = wxEventLoopBase::GetActive();
    if (active != nullptr && active != app->GetMainLoop()) {
        EndModalDialogs();
        app->CallAfter(&EndProgram);
        return;
    }
    // The top windows remove themselves from the list when deleted.
    while (!wxTopLevelWindows.empty()) {
        delete wxTopLevelWindows.GetFirst()->GetData();
    }
    int result = app->OnExit();
    wxEntryCleanup();
    // exit(), not _exit(): the program's global objects end in order.
    exit(result);
}

}  // namespace

bool QueryEndSession(bool canVeto, bool loggingOff) {
    wxApp* app = wxDynamicCast(wxTheApp, wxApp);
    if (app == nullptr) {
        return true;
    }
    wxCloseEvent event(wxEVT_QUERY_END_SESSION, wxID_ANY);
    event.SetEventObject(app);
    event.SetCanVeto(canVeto);
    event.SetLoggingOff(loggingOff);
    if (!app->SafelyProcessEvent(event)) {
        wxWindow* top = app->GetTopWindow();
        if (top != nullptr && !top->Close(!canVeto)) {
            event.Veto(canVeto);
        }
    }
    return !(canVeto && event.GetVeto());
}

void EndSession(bool ending, bool loggingOff) {
    wxApp* app = wxDynamicCast(wxTheApp, wxApp);
    if (app == nullptr) {
        return;
    }
    wxCloseEvent event(wxEVT_END_SESSION, wxID_ANY);
    event.SetEventObject(app);
    event.SetCanVeto(false);
    event.SetLoggingOff(loggingOff);
    if (app->SafelyProcessEvent(event) || !ending) {
        return;
    }
    EndProgram();
}

}  // namespace kv::wxwin
