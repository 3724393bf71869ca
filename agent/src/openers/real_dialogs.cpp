#include "real_dialogs.h"

#include "about_dialog.h"
#include "agent_state.h"
#include "backup_type_dialog.h"
#include "bad_sector_dialog.h"
#include "options_dialog.h"
#include "schedule_backup_dialog.h"
#include "settings_dialog.h"

namespace kvagent {
namespace {

// The agent counts as busy while the dialog is open, as it does while one of
// its boxes is (the tray menu's Change Language waits for it).
template <class Dialog>
int ShowModalAndDestroy(const DialogArgs& args) {
    AgentBusyScope busy(*args.state);
    Dialog dialog(args.parent, args.id, args.caption, args.position, args.size, args.style);
    return dialog.ShowModal();
}

}  // namespace

int ShowModalAgentDialog(AgentDialog dialog, const DialogArgs& args) {
    switch (dialog) {
        case AgentDialog::Settings:
            return ShowModalAndDestroy<SettingsDialog>(args);
        case AgentDialog::BackupType:
            return ShowModalAndDestroy<BackupTypeDialog>(args);
        case AgentDialog::ScheduleBackup:
            return ShowModalAndDestroy<ScheduleBackupDialog>(args);
        case AgentDialog::Options:
            return ShowModalAndDestroy<OptionsDialog>(args);
        case AgentDialog::About:
            return ShowModalAndDestroy<AboutDialog>(args);
        case AgentDialog::BadSectorWarning:
            return ShowModalAndDestroy<BadSectorDialog>(args);
        case AgentDialog::ShutDown:
            break;
    }
    return 0;
}

}  // namespace kvagent
