/*
 * Defines the agent's command event types posted by the worker threads; each gets its own event
 * type identifier from wxWidgets.
 */
#include "agent_events.h"

namespace kvagent {

wxDEFINE_EVENT(AgentEvtReshowBalloon, wxCommandEvent);
wxDEFINE_EVENT(AgentEvtStartCib, wxCommandEvent);
wxDEFINE_EVENT(AgentEvtRestartBalloonTimer, wxCommandEvent);
wxDEFINE_EVENT(AgentEvtServiceReady, wxCommandEvent);
wxDEFINE_EVENT(AgentEvtServiceLost, wxCommandEvent);
wxDEFINE_EVENT(AgentEvtUngracefulShutdown, wxCommandEvent);
wxDEFINE_EVENT(AgentEvtCibState, wxCommandEvent);

}  // namespace kvagent
