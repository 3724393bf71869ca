// KorvaneAgent's application: start-up (one agent per machine session, the
// data folder as working folder, the log, the event-log mirror), the main
// window created hidden, the session-end query and the clean-up at exit.
#pragma once

#include <kvStateDb.h>
#include <wx/app.h>

#include <memory>

#include "agent_state.h"

class wxCmdLineParser;
class wxQueryEndSessionEvent;

namespace kv::wxwin {
class SingleInstanceChecker;
}

namespace kvagent {

class MainGui;
class TranslationHelper;

class KorvaneAgentApp : public wxApp {
public:
    KorvaneAgentApp();
    ~KorvaneAgentApp() override;

    bool OnInit() override;
    int OnExit() override;
    void OnInitCmdLine(wxCmdLineParser& parser) override;
    bool OnCmdLineParsed(wxCmdLineParser& parser) override;

    void CreateMainWindow();
    MainGui* MainWindow() const { return mainWindow_; }
    bool SelectLanguage();
    // The agent's state, the program's one; its database connection is
    // closed at exit.
    AgentState& State() { return state_; }

private:
    void OnQueryEndSession(wxCloseEvent& event);
    void WithdrawShutdownRequest();

    void TellLogFailure();

    AgentState state_;
    std::unique_ptr<TranslationHelper> translation_;
    std::unique_ptr<kv::wxwin::SingleInstanceChecker> checker_;
    MainGui* mainWindow_ = nullptr;
};

// A message box of the agent: the agent is busy (not idle) while it is open.
int ShowAgentBox(AgentState& state, const wxString& text, const wxString& caption, long style);

}  // namespace kvagent

wxDECLARE_APP(kvagent::KorvaneAgentApp);
