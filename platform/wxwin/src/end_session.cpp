// The end of a session for a wx program (end_session.h), with wxMSW's default
// handling of the two events.
#include "wxwin/end_session.h"

#include <wx/app.h>
#include <wx/init.h>
#include <wx/toplevel.h>

#include <cstdlib>

namespace kv::wxwin {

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
    // The top windows remove themselves from the list when deleted.
    while (!wxTopLevelWindows.empty()) {
        delete wxTopLevelWindows.GetFirst()->GetData();
    }
    int result = app->OnExit();
    wxEntryCleanup();
    // exit(), not _exit(): the program's global objects end in order.
    exit(result);
}

}  // namespace kv::wxwin
