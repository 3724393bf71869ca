// What the main window's commands decide before they act, apart from the
// widgets: the refusals of the Backup, Settings and Options links, the
// request a backup type sends, the battery warning, and the display the
// window shows once new settings were saved.
#pragma once

#include <kvStateDb.h>
#include <wx/string.h>

#include <optional>
#include <vector>

#include "state_display.h"

namespace kvagent {

// A message box of a command: no parent window, one OK button unless the
// style says otherwise.
struct CommandBox {
    wxString caption;
    wxString text;
    long style = 0;
};

// A command refused: its log lines, then its box.
struct CommandRefusal {
    std::vector<wxString> logLines;
    CommandBox box;
};

// The Backup link: not configured (a placeholder name, server or disk,
// checked before the state), a backup or protection running, a state the
// service should never write, then a backup schedule. Nothing when the
// backup types may be offered.
std::optional<CommandRefusal> BackupRefusal(const DbConfigRow& config, const DbStateRow& state,
                                            bool scheduleExists);

// The Settings link: the state first, then a backup schedule (even while
// the agent is not configured).
std::optional<CommandRefusal> SettingsRefusal(const DbStateRow& state, bool scheduleExists);

// The Options link: only a backup schedule refuses it.
std::optional<CommandRefusal> OptionsRefusal(bool scheduleExists);

// The request a result of the backup-type dialog sends to the service, and
// the log lines of its outcome.
struct BackupRequest {
    DWORD code = 0;
    wxString startedLine;
    wxString failedLine;
};
// One Time Backup (10000) and Continuous Protection Backup (10002); nothing
// for any other result.
std::optional<BackupRequest> BackupRequestFor(int typeResult);

// The backup-type dialog's results.
inline constexpr int kBackupTypeOneTime = 10000;
inline constexpr int kBackupTypeProtection = 10002;
inline constexpr int kBackupTypeSchedule = 10047;
inline constexpr int kBackupTypeCancel = 10029;
inline constexpr int kBackupTypeClosed = 10007;
// The settings dialog saved the settings.
inline constexpr int kSettingsSaved = 10005;

// The power status as the machine reports it.
enum class PowerSource { Mains, Battery, Unknown };

// The warning before a backup on battery: after the type choice, never for
// a schedule (which runs later), never when the status is unknown.
std::optional<CommandBox> BatteryWarning(PowerSource power, int typeResult);

// The box a request the service did not take ends in.
CommandBox BackupRequestFailedBox();

// The unprotected display after new settings were saved: the tray and the
// detail change, the header stays, the action link starts the backup flow.
StateDisplay SettingsSavedDisplay();

// The action link while a cancel the service took is under way ("Cancelling
// Backup...", "Cancelling Protection..."): disabled, still shown, doing
// nothing until the worker threads show the end.
StateDisplay CancellingDisplay(const wxString& label);

}  // namespace kvagent
