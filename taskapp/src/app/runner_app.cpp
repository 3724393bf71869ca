// kvTaskApp: the schedule runner. Started with -st it opens its window and
// serves the agent and both schedules until the window is closed; without it
// it logs why and ends.
#include "runner_window.h"
#include "schedule_calendar.h"
#include "task_log.h"

#include <kvNetLink.h>
#include <win32/windows.h>

#include <wx/app.h>
#include <wx/cmdline.h>
#include <wx/image.h>
#include <wx/log.h>
#include <wxwin/asserts.h>
#include <wxwin/program.h>

#include <string>

namespace {

kvta::TaskLog runnerLog;

// The toolkit's own errors and warnings go to the runner's log.
class RunnerLogTarget : public wxLog {
protected:
    void DoLogTextAtLevel(wxLogLevel level, const wxString& text) override {
        const char* prefix = level == wxLOG_Error || level == wxLOG_FatalError ? "Error: "
                             : level == wxLOG_Warning                          ? "Warning: "
                                                                               : "";
        if (level > wxLOG_Message && level != wxLOG_Status)
            return;
        runnerLog.Write(kvschedule::MachineNow(), prefix + std::string(text.utf8_str()));
    }
};

}  // namespace

class KvTaskAppApp : public wxApp {
public:
    bool OnInit() override {
        WCHAR folder[512] = {};
        if (ZQNET_getappdata(u"\\Korvane", folder) != 0)
            return false;
        if (!SetCurrentDirectoryW(folder))
            return false;
        const bool startTimer = StartSwitchGiven();
        if (!kv::wxwin::Start())
            return false;
        wxInitAllImageHandlers();

        runnerLog.Open(".", kvschedule::MachineNow());
        delete wxLog::SetActiveTarget(new RunnerLogTarget);
        kv::wxwin::RouteAssertsToLog(
            [](const std::string& line) { runnerLog.Write(kvschedule::MachineNow(), line); });

        auto* window = new kvta::RunnerWindow(runnerLog, startTimer);
        if (window->Serving())
            window->ShowModal();
        // Without the switch the window was never shown; it goes without a
        // close event, so nothing more is logged.
        window->Destroy();
        kv::wxwin::Stop();
        return false;
    }

private:
    // "-st" or "--StartTimer" and nothing else; any other command line is
    // reported with the error and the usage text, and taken as no switch.
    bool StartSwitchGiven() {
        wxCmdLineParser parser(argc, argv);
        parser.SetSwitchChars("-");
        parser.AddSwitch("st", "StartTimer", "Start Timer");
        if (parser.Parse(false) != 0) {
            parser.Usage();
            return false;
        }
        return parser.Found("st");
    }
};

wxIMPLEMENT_APP(KvTaskAppApp);
