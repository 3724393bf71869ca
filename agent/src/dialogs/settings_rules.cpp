/*
 * Carries out the settings dialog's Apply and Cancel without touching its window, reaching the
 * agent only through the SettingsServices callbacks. ApplySettings runs a fixed sequence: the
 * input checks, then making the identity file, then the login, then StoreAppliedSettings. It stops
 * at the first failure with a box to show, so only a passed login reaches the database writes. Log
 * lines and the identity deletion that must follow a box are packed into afterBox, with copies of
 * the services they need, so they still work after ApplySettings returns.
 */
#include "settings_rules.h"

#include <kvDiskProbe.h>
#include <win32/wtext.h>
#include <wx/intl.h>

#include "dialog_database.h"
#include "dialog_results.h"
#include "settings_input.h"

namespace kvagent {
namespace {

wxString WideText(const WCHAR* text) {
    return wxString::FromUTF8(kv::ToUtf8(reinterpret_cast<const char16_t*>(text)));
}

// Falls back to the code in decimal when the disk library gives no name or an empty one.
wxString DiskProbeCodeName(UINT32 code) {
    const WCHAR* name = ZQPRB_ErrCodeToStr(code);
    if (name == nullptr || name[0] == 0) {
        return wxString::Format("%u", static_cast<unsigned>(code));
    }
    return WideText(name);
}

DialogBox InputErrorBox(const wxString& english) {
    return {ExpandTranslated("%P Agent: Input Error"), ExpandTranslated(english),
            wxOK | wxICON_EXCLAMATION};
}

// None maps to no box, which is how ApplySettings knows the checks passed.
std::optional<DialogBox> InputFaultBox(SettingsInputFault fault) {
    switch (fault) {
        case SettingsInputFault::BlankField:
            return InputErrorBox(
                "One or more required fields are blank.%N%NPlease fill in all required fields.");
        case SettingsInputFault::InvalidCharacter:
            return InputErrorBox("Input field contains invalid non-English characters.");
        case SettingsInputFault::NoDiskChosen:
            return InputErrorBox(
                "No disk has being selected for backup.%N%NPlease select at least one disk.");
        case SettingsInputFault::None:
            break;
    }
    return std::nullopt;
}

// Stores what the login passed: the config row, dsk.toc and the cleared
// flags. The dialog's result.
int StoreAppliedSettings(const wxString& server, const wxString& name, const wxString& selection,
                         const wxString& clientId, DbConfigRow& config,
                         const SettingsServices& services) {
    // The row the dialog read is filled in place; its other fields keep the values read at the
    // build.
    ToWideBuffer(server, config.server);
    ToWideBuffer(name, config.client);
    ToWideBuffer(selection, config.disk);
    ToWideBuffer(clientId, config.cid);
    services.log("AGENT: SETTING_WRITE_KVAGENT_DB");
    const DWORD configCode = ZQSDB_setconfig(services.database, &config);
    if (configCode != ZQSDB_SUCCESS) {
        services.log("AGENT: KV_CONFIG_SETCONFIG_FAILED - " + StateDbCodeName(configCode));
        return kResultDatabaseError;
    }
    services.log("AGENT: SETTING_GEN_DSK_TOC");
    // Without dsk.toc the service only skips its disk comparison at the next
    // start: the apply goes on, so that the flags are cleared and the next
    // start does not clear the disks just chosen.
    const UINT32 tocCode = services.writeDiskToc();
    if (tocCode != 0) {
        services.log("AGENT: KV_CONFIG_GEN_DSK_TOC_FAILED - " + DiskProbeCodeName(tocCode));
    }
    // The two flags alone: what the service wrote meanwhile into the other
    // values of the state row stays.
    services.log("AGENT: SETTING_RESET_PHYDSK_RECOV");
    // The second flag is cleared only once the first succeeded, and either failure returns the
    // database error result.
    DWORD stateCode = ZQSDB_setstateflag(services.database, ZQSDB_FLAG_RECOVERED, 0);
    if (stateCode == ZQSDB_SUCCESS) {
        stateCode = ZQSDB_setstateflag(services.database, ZQSDB_FLAG_PHYDISKCHG, 0);
    }
    if (stateCode != ZQSDB_SUCCESS) {
        services.log("AGENT: KV_CONFIG_SETSTATE_FAILED - " + StateDbCodeName(stateCode));
        return kResultDatabaseError;
    }
    // Reaching this line means the config row and both flags were stored, and the Apply id is the
    // dialog's success result.
    return kSettingsApplyId;
}

}  // namespace

SettingsOutcome ApplySettings(const SettingsFields& fields, DbConfigRow& config,
                              const SettingsServices& services) {
    // The name is lower-cased before the checks and the login, and this form is the one stored;
    // for example, "Office-PC" is stored as "office-pc".
    const wxString name = fields.name.Lower();
    const wxString selection = DiskSelectionText(fields.ticked, fields.selectable);
    SettingsOutcome outcome;
    outcome.box =
        InputFaultBox(CheckSettingsInput(fields.server, name, fields.password, selection));
    if (outcome.box) {
        return outcome;
    }
    WideBuffer identity;
    // A failed identityPath short-circuits the condition, so createIdentity is never called
    // without a path.
    if (!services.identityPath(identity) || services.createIdentity(identity) != 0) {
        outcome.box = DialogBox{ExpandTranslated("%P Agent: Error"),
                                ExpandTranslated("Unable to create communication ID."),
                                wxOK | wxICON_EXCLAMATION};
        // log is captured by value, so the callback still works after the services bundle is gone.
        outcome.afterBox = [log = services.log] { log("AGENT: SETTING_CREATE_SSHID_ERR"); };
        return outcome;
    }
    services.log("AGENT: SETTING_CREATE_SSHID");
    // The client id already stored in the row is passed to the login, and the id the login returns
    // is the one stored.
    const AgentLoginResult login =
        services.logIn(identity, fields.server, name, fields.password, WideText(config.cid));
    if (login.code != 0) {
        // The box first; its line and the identity file's end once the
        // person has answered it.
        const FailedLoginReport report = ReportOfFailedLogin(login);
        outcome.box = report.box;
        // identity is copied into the callback because the local buffer ends when ApplySettings
        // returns; the report's log line is copied for the same reason.
        outcome.afterBox = [identity, log = services.log, deleteIdentity = services.deleteIdentity,
                            logLine = report.logLine] {
            log(logLine);
            log("AGENT: SETTING_DELETE_SSHID");
            deleteIdentity(identity);
        };
        return outcome;
    }
    services.log("AGENT: SETTING_AUTH_CLI_PWD_PASSED");
    services.log("AGENT: SETTING_DELETE_SSHID");
    // The identity file is only needed for the login, so it is removed before anything is written
    // to the database.
    services.deleteIdentity(identity);
    outcome.result =
        StoreAppliedSettings(fields.server, name, selection, login.clientId, config, services);
    services.log("AGENT: SETTING_DELETE_SSHID");
    services.deleteIdentity(identity);
    return outcome;
}

DialogBox CancelSettingsQuestion() {
    return {ExpandTranslated("%P Agent: Question"),
            ExpandTranslated("Do you really want to cancel %P Agent settings?%N%N%P Agent will "
                             "revert to existing settings."),
            wxYES_NO | wxICON_QUESTION};
}

// struct.toc is removed first, then the identity file. Neither step reports a result, so the
// caller always goes on to end the dialog.
void CancelSettings(const SettingsServices& services) {
    services.removeDiskTable();
    WideBuffer identity;
    services.identityPath(identity);
    services.log("AGENT: SETTING_DELETE_SSHID");
    services.deleteIdentity(identity);
    services.log("AGENT: SETTING_CANCEL");
}

}  // namespace kvagent
