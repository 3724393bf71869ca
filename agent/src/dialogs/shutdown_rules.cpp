/*
 * Turns each dialog choice into its steps. Shut down and Restart share EndSystem with their own
 * log lines and message, and Log off may also store the wish to shut down after the backup. Cancel
 * and Close share Withdraw. ShutdownFlags is taken by value but holds references, so each helper's
 * writes reach the caller's ints. Only a request Windows refused yields a box.
 */
#include "shutdown_rules.h"

#include <wx/intl.h>

#include "text_helpers.h"

namespace kvagent {
namespace {

DialogBox RefusedBox(const wxString& message) {
    return {ExpandTranslated("%P Agent: Information"), message, wxOK | wxICON_EXCLAMATION};
}

// Shut down or restart: the request, and its failure told.
ShutdownOutcome EndSystem(SystemExitOption option, const char* step, const char* failedStep,
                          const char* failure, ShutdownFlags flags,
                          const ShutdownServices& services) {
    ShutdownOutcome outcome;
    // Set before asking, since Windows asks the agent at once; taken back to 0 when the request is
    // refused.
    flags.endSessionAllowed = 1;
    services.log(step);
    if (!services.systemExit(option)) {
        services.log(failedStep);
        flags.endSessionAllowed = 0;
        // The message arrives only marked by wxTRANSLATE and is translated here.
        outcome.box = RefusedBox(wxGetTranslation(failure));
    }
    return outcome;
}

ShutdownOutcome LogOff(bool shutDownAfterBackup, ShutdownFlags flags,
                       const ShutdownServices& services) {
    ShutdownOutcome outcome;
    flags.endSessionAllowed = 1;
    services.log("AGENT: BSI_SCHEDULE_SYSTEM_LOGOFF");
    // A wish that cannot be stored is only logged: the user asked to log off,
    // and the log-off goes ahead without the shutdown after the backup.
    if (shutDownAfterBackup) {
        services.log("AGENT: BSI_SCHEDULE_SYSTEM_AUTO_SHUTDOWN");
        if (services.storeRequest(u"Y") != ZQSDB_SUCCESS) {
            services.log("AGENT: SET_SHUTDOWN_DB_FAILED");
        }
    }
    // The wish is stored before the log-off is requested, so it is already there if Windows takes
    // the request.
    if (!services.systemExit(SystemExitOption::LogOff)) {
        services.log("AGENT: BSI_SCHEDULE_SYSTEM_LOGOFF_FAILED");
        flags.endSessionAllowed = 0;
        // A refused log-off removes the stored wish again, so no shutdown after the backup is left
        // pending; logoffRequested is left as it was.
        if (services.storeRequest(nullptr) != ZQSDB_SUCCESS) {
            services.log("AGENT: REMOVE_SHUTDOWN_DB_FAILED");
        }
        outcome.box = RefusedBox(_("Unable to log off system"));
    }
    return outcome;
}

// Cancel or close: nothing is let through and the request to shut down
// after the backup is withdrawn.
ShutdownOutcome Withdraw(const char* step, ShutdownFlags flags, const ShutdownServices& services) {
    flags.endSessionAllowed = 0;
    flags.logoffRequested = 0;
    services.log(step);
    // A failed removal is only logged; this outcome never carries a box.
    if (services.storeRequest(nullptr) != ZQSDB_SUCCESS) {
        services.log("AGENT: REMOVE_SHUTDOWN_DB_FAILED");
    }
    return {};
}

}  // namespace

ShutdownOutcome ApplyShutdownChoice(ShutdownChoice choice, bool shutDownAfterBackup,
                                    ShutdownFlags flags, const ShutdownServices& services) {
    switch (choice) {
        case ShutdownChoice::ShutDown:
            return EndSystem(SystemExitOption::PowerOff, "AGENT: BSI_SCHEDULE_SYSTEM_SHUTDOWN",
                             "AGENT: BSI_SCHEDULE_SYSTEM_SHUTDOWN_FAILED",
                             wxTRANSLATE("Unable to shutdown system"), flags, services);
        case ShutdownChoice::Restart:
            return EndSystem(SystemExitOption::Restart, "AGENT: BSI_SCHEDULE_SYSTEM_RESTART",
                             "AGENT: BSI_SCHEDULE_RESTART_FAILED",
                             wxTRANSLATE("Unable to restart system"), flags, services);
        case ShutdownChoice::LogOff:
            return LogOff(shutDownAfterBackup, flags, services);
        case ShutdownChoice::Cancel:
            return Withdraw("AGENT: SHUTDOWN_LOGOFF_CANCELLED", flags, services);
        case ShutdownChoice::Close:
            return Withdraw("AGENT: SHUTDOWN_LOGOFF_CLOSED", flags, services);
    }
    // A value outside the enum does nothing: no flag changes, no request, no box.
    return {};
}

}  // namespace kvagent
