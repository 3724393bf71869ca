// KorvaneAgent's application: start-up (one agent per machine session, the
// data folder as working folder, the log, the event-log mirror), the main
// window created hidden, the session-end query and the clean-up at exit.
#pragma once

#include <kvStateDb.h>
#include <wx/app.h>

#include <memory>

class wxSingleInstanceChecker;
class wxCmdLineParser;
class wxQueryEndSessionEvent;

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
    // The agent's connection to the state database; none until the service
    // has answered.
    ZQSDB_DBHANDLE Database() const { return database_; }
    // Takes the connection opened once the service answered; the
    // application closes it at exit.
    void SetDatabase(ZQSDB_DBHANDLE database) { database_ = database; }

private:
    void OnQueryEndSession(wxCloseEvent& event);
    void WithdrawShutdownRequest();

    std::unique_ptr<TranslationHelper> translation_;
    std::unique_ptr<wxSingleInstanceChecker> checker_;
    MainGui* mainWindow_ = nullptr;
    // The agent's own connection to the state database, kept open once the
    // service has answered.
    ZQSDB_DBHANDLE database_ = nullptr;
};

// A message box of the agent: AgentIdle is 0 while it is open.
int ShowAgentBox(const wxString& text, const wxString& caption, long style);

}  // namespace kvagent

wxDECLARE_APP(kvagent::KorvaneAgentApp);
