/*
 * Pauses or resumes protection's syncs with one routine, parameterised by a table of texts and
 * flags. It writes the pause value to the state database, restarts the protection thread through
 * the window's callbacks, and on a pause takes a live snapshot. All of this runs while the windows
 * are disabled under a busy notice. A timeout is reported only after that scope ends.
 */
#include "sync_switch.h"

#include <wx/busyinfo.h>
#include <wx/intl.h>
#include <wx/defs.h>
#include <wx/utils.h>
#include <wxwin/machine_time.h>

#include "agent_log.h"
#include "cib_restart_wait.h"
#include "live_snapshot.h"
#include "text_helpers.h"
#include "wait_yield.h"

namespace kvagent {
namespace {

// Pause and resume differ only in these.
struct SyncSwitchTexts {
    const char* startLine;
    const char* busyText;
    // This pointer is passed straight to ZQSDB_setprivate as the value: u"Y" for a pause, null for
    // a resume.
    const WCHAR* pauseValue;  // null removes the value
    const char* failedLine;
    const char* failedText;
    const char* doneLine;
    bool takeSnapshot;
};

const SyncSwitchTexts kPause{
    "AGENT: PAUSING_CIB_SYNC",
    wxTRANSLATE("Pausing synchronizing data, please wait..."),
    u"Y",
    "AGENT: PAUSE_CIB_SYNC_FAILED",
    wxTRANSLATE("Unable to pause synchronizing data. Please try again later."),
    "AGENT: CIB_SYNC_PAUSED",
    true};

const SyncSwitchTexts kResume{
    "AGENT: RESUMING_CIB_SYNC",
    wxTRANSLATE("Resuming synchronizing data, please wait..."),
    nullptr,
    "AGENT: RESUME_CIB_SYNC_FAILED",
    wxTRANSLATE("Unable to resume synchronizing data. Please try again later."),
    "AGENT: CIB_SYNC_RESUMED",
    false};

CommandBox InformationBox(const char* text) {
    return CommandBox{ExpandTranslated(wxTRANSLATE("%P Agent: Information")),
                      ExpandTranslated(text), wxOK | wxICON_INFORMATION};
}

}  // namespace

void SwitchProtectionSync(SyncChange change, ZQSDB_DBHANDLE database, const wxString& folder,
                          const SyncSwitchWindow& window) {
    // Any change other than Pause takes the resume texts.
    const SyncSwitchTexts& texts = change == SyncChange::Pause ? kPause : kResume;
    WriteAgentLog(texts.startLine);
    bool timedOut = false;
    {
        // The disabler and the busy notice last until the end of this block.
        wxWindowDisabler disabler;
        wxBusyInfo busy(ExpandTranslated(texts.busyText));
        // A null database counts as a failed write. Any non-zero result is treated as failure, and
        // the command then ends without restarting or taking a snapshot.
        const DWORD written =
            database != nullptr
                ? ZQSDB_setprivate(database, ZQSDB_TABLE_WINSERV, KVW_CIB_PAUSE, texts.pauseValue)
                : ZQSDB_DB_UPDATE_FAIL;
        if (written != 0) {
            WriteAgentLog(texts.failedLine);
            window.showBox(InformationBox(texts.failedText));
            return;
        }
        // The clock, the sleep and the yield given here use machine time, and the yield keeps the
        // window processing events while the old thread is awaited.
        const bool restarted = RestartCibWhenEnded(CibRestartSteps{
            window.stopCib,
            window.cibAlive,
            window.startCib,
            [] { return kv::wxwin::MachineMs(); },
            [](std::uint32_t ms) { kv::wxwin::SleepMachineMs(ms); },
            [] { YieldWhileWaiting(); },
        });
        if (restarted) {
            WriteAgentLog(texts.doneLine);
        } else {
            WriteAgentLog("AGENT: CIB_THREAD_STOP_TIMEOUT");
            timedOut = true;
        }
        // The snapshot is taken even when the restart timed out, because the pause value is
        // already written.
        if (texts.takeSnapshot) {
            // The pause is in force whatever the server answers.
            WriteAgentLog("AGENT: CREATING_SNAPSHOT");
            for (const wxString& line : TakeLiveSnapshot(database, folder).logLines) {
                WriteAgentLog(line);
            }
        }
    }
    if (timedOut) {
        // After the windows are enabled again: the agent stays usable, and no
        // second protection thread was started.
        window.showBox(
            InformationBox(wxTRANSLATE("Continuous Protection did not answer in time.%N%NPlease "
                                       "restart %P Agent to see the state of Continuous "
                                       "Protection.")));
    }
}

}  // namespace kvagent
