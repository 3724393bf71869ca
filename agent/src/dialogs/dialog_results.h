// Ids and results of the agent's dialogs: a modal dialog ends with the id of
// the button that ended it, or with its own id when the close box ended it.
#pragma once

namespace kvagent {

// The dialog could not read or write the state database; a dialog whose
// build failed ends with it without being shown.
inline constexpr int kResultDatabaseError = 9090;

// The settings dialog: its own id (the close box), Apply and Cancel.
inline constexpr int kSettingsDialogId = 10003;
inline constexpr int kSettingsApplyId = 10005;
inline constexpr int kSettingsCancelId = 10006;

// The backup-type dialog: its own id (the close box), the three choices and Cancel.
inline constexpr int kBackupTypeDialogId = 10007;
inline constexpr int kBackupTypeOneTimeId = 10000;
inline constexpr int kBackupTypeProtectionId = 10002;
inline constexpr int kBackupTypeScheduleId = 10047;
inline constexpr int kBackupTypeCancelId = 10029;

// The schedule backup dialog: its own id (the close box), OK, Cancel and
// its choices.
inline constexpr int kScheduleDialogId = 10048;
inline constexpr int kScheduleOkId = 5100;
inline constexpr int kScheduleCancelId = 5101;
inline constexpr int kScheduleDateChoiceId = 10049;
inline constexpr int kScheduleHourChoiceId = 10050;
inline constexpr int kScheduleMinuteChoiceId = 10051;
inline constexpr int kScheduleTypeBoxId = 10054;

// The bad-sector warning: its own id (the close box and the end of the
// countdown) and OK.
inline constexpr int kBadSectorDialogId = 10017;
inline constexpr int kBadSectorOkId = 5100;

// The About box: its own id (the close box) and OK.
inline constexpr int kAboutDialogId = 10005;
inline constexpr int kAboutOkId = 10011;
// The options dialog: its own id (the close box), its buttons (Apply and
// Cancel are the standard OK and Cancel ids), the controls whose changes it
// marks, and its result after an Apply that changed pre/post settings only.
inline constexpr int kOptionsDialogId = 10004;
inline constexpr int kOptionsDefaultId = 10015;
inline constexpr int kOptionsSyncIntervalId = 10065;
inline constexpr int kOptionsPerformanceId = 10014;
inline constexpr int kOptionsCompressionId = 10000;
inline constexpr int kOptionsMapSaveId = 10044;
inline constexpr int kOptionsBackupModeId = 10001;
inline constexpr int kOptionsPrePostEnableId = 10073;
inline constexpr int kOptionsSavedNoRestart = 9091;

// The shutdown dialog (modeless, no result): its own id, Cancel, the panel,
// the three rows' pictures and links, and the check box of the Log off row.
inline constexpr int kShutdownDialogId = 10055;
inline constexpr int kShutdownCancelId = 10056;
inline constexpr int kShutdownPanelId = 10057;
inline constexpr int kShutdownPictureId = 10058;
inline constexpr int kShutdownLinkId = 10059;
inline constexpr int kRestartPictureId = 10060;
inline constexpr int kRestartLinkId = 10061;
inline constexpr int kLogOffPictureId = 10062;
inline constexpr int kLogOffLinkId = 10063;
inline constexpr int kAutoShutdownCheckId = 10064;

}  // namespace kvagent
