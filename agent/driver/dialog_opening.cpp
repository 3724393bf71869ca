/*
 * Opens named agent dialogs on the GUI thread after the current request has been answered. It
 * keeps, in one process-wide list, each opened name with the id it ended with. OpenDialogLater
 * maps the name, posts the opening with CallAfter and returns, while OpenedDialogs reads that same
 * list.
 */
#include "dialog_opening.h"

#include <wx/app.h>

#include <optional>

#include "agent_app.h"
#include "agent_dialogs.h"
#include "main_gui.h"

namespace kvagent::driver {
namespace {

std::vector<OpenedDialog>& Opened() {
    static std::vector<OpenedDialog> opened;
    return opened;
}

std::optional<AgentDialog> DialogNamed(const std::string& name) {
    static const struct {
        const char* name;
        AgentDialog dialog;
    } kDialogs[] = {
        {"Settings", AgentDialog::Settings},
        {"BackupType", AgentDialog::BackupType},
        {"ScheduleBackup", AgentDialog::ScheduleBackup},
        {"Options", AgentDialog::Options},
        {"About", AgentDialog::About},
        {"BadSectorWarning", AgentDialog::BadSectorWarning},
        {"ShutDown", AgentDialog::ShutDown},
    };
    for (const auto& entry : kDialogs) {
        if (name == entry.name) {
            return entry.dialog;
        }
    }
    return std::nullopt;
}

}  // namespace

bool OpenDialogLater(const std::string& name) {
    const std::optional<AgentDialog> dialog = DialogNamed(name);
    if (!dialog) {
        return false;
    }
    wxTheApp->CallAfter([name, dialog = *dialog] {
        // The entry is reached by index after the call because more entries may be appended
        // meanwhile, and appending can reallocate the vector.
        const size_t index = Opened().size();
        Opened().push_back({name, "open"});
        const int result = OpenAgentDialog(
            dialog, DefaultDialogArgs(dialog, wxGetApp().State(), wxGetApp().MainWindow()));
        Opened()[index].result = std::to_string(result);
    });
    return true;
}

const std::vector<OpenedDialog>& OpenedDialogs() {
    return Opened();
}

}  // namespace kvagent::driver
