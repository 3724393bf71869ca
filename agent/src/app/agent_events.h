// The agent's own events: the worker threads post them to the main window,
// which handles them on the GUI thread in the order posted. Each is a command
// event whose id is the posting thread's and that carries no other data.
#pragma once

#include <wx/event.h>

namespace kvagent {

wxDECLARE_EVENT(AgentEvtReshowBalloon, wxCommandEvent);
wxDECLARE_EVENT(AgentEvtStartCib, wxCommandEvent);
wxDECLARE_EVENT(AgentEvtRestartBalloonTimer, wxCommandEvent);
wxDECLARE_EVENT(AgentEvtServiceReady, wxCommandEvent);
wxDECLARE_EVENT(AgentEvtServiceLost, wxCommandEvent);
wxDECLARE_EVENT(AgentEvtUngracefulShutdown, wxCommandEvent);
wxDECLARE_EVENT(AgentEvtCibState, wxCommandEvent);

}  // namespace kvagent
