// What the agent keeps of its balloon notices between two of them: the
// pending notice and whether one is on screen.
#pragma once

#include <wx/string.h>

#include <atomic>

namespace kvagent::notice {

// The last notice asked for; the main window's balloon timer shows it again.
struct PendingNotice {
    wxString title;
    wxString message;
    int iconCode = 0;
    int timeout = 10;
};

// The agent's notices (part of AgentState): the pending one, and whether one
// is on screen.
struct NoticeState {
    PendingNotice pending;
    // 1 while a notice is on screen (and at start), 0 once one hid or closed.
    std::atomic<int> visible{1};
};

}  // namespace kvagent::notice
