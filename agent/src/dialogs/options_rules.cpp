/*
 * Applies the options dialog's choices to the state database and the pre/post schedule, with no
 * window involved. ApplyOptions writes the selections into the option row, stores the backup mode
 * as a private value, then hands the pre/post part to ApplyPrePost. Each failed step is logged,
 * and any failure turns into the database-error result. EnablePrePost decides whether a ticked
 * Enable box may stay ticked. All stores go through the services' database handle, which the
 * dialog holds.
 */
#include "options_rules.h"

#include <wx/intl.h>

#include "dialog_database.h"
#include "dialog_results.h"
#include "text_helpers.h"

namespace kvagent {
namespace {

void LogStep(const OptionsServices& services, const char* step) {
    services.log(wxString("AGENT: KV_OPTIONS - ") + step);
}

// Stores the pre/post schedule (or removes it when the function is off);
// false when that failed.
bool ApplyPrePost(const OptionsFields& fields, const OptionsServices& services) {
    // When the function is off, the schedule is removed and the private flag cleared. A failure to
    // clear the flag is only logged, so switching off never makes Apply fail.
    if (!fields.prePostEnabled) {
        LogStep(services, "PPSCHEDULECFG_DISABLED");
        LogStep(services, "PPSCHEDULECFG_REMOVED");
        services.removeSchedule();
        if (ZQSDB_setprivate(services.database, ZQSDB_TABLE_WINSERV, KVW_VSS_PREPOST, nullptr) !=
            ZQSDB_SUCCESS) {
            LogStep(services, "UNSET_PREPOST_DB_FLAG_FAILED");
        }
        return true;
    }
    // If the function is enabled but the scripts are missing, nothing is written and Apply ends
    // with the database-error result.
    if (!services.scriptsPresent()) {
        services.log("AGENT: KV_OPTIONS_WRITE_PPSCHEDULECFG_FAILED");
        LogStep(services, "PPFUNCTION_SCRIPT_MISSING");
        return false;
    }
    const wxString line = PrePostLine(fields.prePost);
    // A failure to create or write the file returns before the state check and fails Apply.
    switch (services.replaceSchedule(line)) {
        case PrePostWrite::CreateFailed:
            LogStep(services, "PPSCHEDULECFG_CREATE_FAILED");
            return false;
        case PrePostWrite::WriteFailed:
            LogStep(services, "PPSCHEDULECFG_WRITE_FAILED");
            return false;
        case PrePostWrite::Saved:
            break;
    }
    services.log("AGENT: KV_OPTIONS - PPSCHEDULE - " + line);
    LogStep(services, "PPSCHEDULECFG_SAVED");
    // After a save, the flag is set only when the main state reads as ZQSDB_STATEMAN_NO. An
    // unreadable state or a failed flag write is only logged and still returns true.
    DbStateRow state{};
    DbBsiRow bsi{};
    DbCibRow cib{};
    if (ZQSDB_getstate(services.database, &state, &bsi, &cib) != ZQSDB_SUCCESS) {
        LogStep(services, "GET_MAINSTATE_FAILED");
    } else if (state.state == ZQSDB_STATEMAN_NO) {
        LogStep(services, "NO_BSI_CIB");
        const bool set = ZQSDB_setprivate(services.database, ZQSDB_TABLE_WINSERV, KVW_VSS_PREPOST,
                                          u"Y") == ZQSDB_SUCCESS;
        LogStep(services, set ? "SET_PREPOST_DB_FLAG_OK" : "SET_PREPOST_DB_FLAG_FAILED");
    }
    return true;
}

}  // namespace

int ApplyOptions(const OptionsFields& fields, DbConfigRow& config,
                 const OptionsServices& services) {
    bool failed = false;
    // The row read at the build is updated in place, so the fields StoreSelections does not touch
    // keep their stored values.
    StoreSelections(fields.options, config);
    const DWORD optionCode = ZQSDB_setoption(services.database, &config);
    if (optionCode != ZQSDB_SUCCESS) {
        services.log("AGENT: KV_OPTIONS_SETOPTION_FAILED - " + StateDbCodeName(optionCode));
        failed = true;
    }
    // The backup mode is stored as its decimal text, e.g. mode 2 becomes "2", which is the
    // single-digit form SelectionsFromStored reads back.
    WideBuffer mode = {};
    ToWideBuffer(wxString::Format("%d", fields.options.backupMode), mode);
    const DWORD modeCode =
        ZQSDB_setprivate(services.database, ZQSDB_TABLE_WINSERV, KVW_BSI_DBG_VSSMODE, mode);
    if (modeCode != ZQSDB_SUCCESS) {
        services.log("AGENT: KV_OPTIONS_SETPRIVATE_FAILED - " + StateDbCodeName(modeCode));
        failed = true;
    }
    // The pre/post step still runs after an earlier store failed, so one failure does not stop the
    // rest from being saved.
    if (!ApplyPrePost(fields, services)) {
        failed = true;
    }
    services.log("AGENT: KV_OPTIONS_SAVED");
    // Failure wins: a changed interval with a failed setoption still gives kResultDatabaseError.
    // Without failure, only a changed restart option gives wxID_OK.
    return failed ? kResultDatabaseError : fields.optionsChanged ? wxID_OK : kOptionsSavedNoRestart;
}

PrePostEnableOutcome EnablePrePost(bool ticked, const OptionsServices& services) {
    PrePostEnableOutcome outcome;
    // Clearing the box needs no check, so the outcome is left not enabled and with no alert.
    if (!ticked) {
        return outcome;
    }
    if (services.scriptsPresent()) {
        outcome.enabled = true;
        return outcome;
    }
    // The alert is returned for the caller to show, and enabled stays false, so the box ends
    // cleared.
    LogStep(services, "PPFUNCTION_SCRIPT_MISSING");
    outcome.box = PrePostScriptsMissingBox();
    return outcome;
}

DialogBox PrePostScriptsMissingBox() {
    return {ExpandTranslated("%P Agent: Alert"),
            ExpandTranslated("Pre/Post Function scripts missing."), wxOK | wxICON_EXCLAMATION};
}

}  // namespace kvagent
