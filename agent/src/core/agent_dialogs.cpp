/*
 * Builds the construction arguments for each agent dialog. Every dialog starts from the agent's
 * state, the caller's parent and a frame style of caption, system menu and close box. The switch
 * then sets the dialog's fixed id and caption, and for some dialogs a size and tab traversal. No
 * dialog sets a position, so every one keeps wxDefaultPosition.
 */
#include "agent_dialogs.h"

#include <wx/defs.h>
#include <wx/toplevel.h>
#include <wx/intl.h>

#include "text_helpers.h"

namespace kvagent {
namespace {

// A title bar with a system menu and close box, and no resize border; every dialog starts from
// these flags.
constexpr long kFrameStyle = wxCAPTION | wxSYSTEM_MENU | wxCLOSE_BOX;

}  // namespace

DialogArgs DefaultDialogArgs(AgentDialog dialog, AgentState& state, wxWindow* parent) {
    DialogArgs args;
    args.state = &state;
    args.parent = parent;
    args.style = kFrameStyle;
    switch (dialog) {
        case AgentDialog::BackupType:
            args.id = 10007;
            // The caption is translated and has its %P filled in here; the captions given with _
            // are only translated.
            args.caption = ExpandTranslated(wxTRANSLATE("%P Agent: Select Backup Type"));
            break;
        case AgentDialog::ScheduleBackup:
            args.id = 10048;
            // BackupType and Options set no size, so they keep wxDefaultSize; the other dialogs
            // set one.
            args.caption = _("Schedule Backup");
            args.size = wxSize(400, 300);
            args.style |= wxTAB_TRAVERSAL;
            break;
        case AgentDialog::Settings:
            args.id = 10003;
            args.caption = ExpandTranslated(wxTRANSLATE("%P Agent: Settings"));
            args.size = wxSize(420, 300);
            break;
        case AgentDialog::Options:
            // Translated only: the dialog expands its own caption.
            args.id = 10004;
            args.caption = _("%P Agent: Options");
            break;
        case AgentDialog::About:
            args.id = 10005;
            args.caption = _("About %P");
            args.size = wxSize(400, 320);
            break;
        case AgentDialog::BadSectorWarning:
            args.id = 10017;
            args.caption = _("%P Agent: Bad Sector Warning");
            args.size = wxSize(400, 300);
            args.style |= wxTAB_TRAVERSAL;
            break;
        case AgentDialog::ShutDown:
            // ShutDown is modeless and always opens without a parent, whatever parent the caller
            // passed.
            args.parent = nullptr;
            args.id = 10055;
            args.caption = ExpandTranslated(wxTRANSLATE("%P Agent"));
            args.size = wxSize(400, 390);
            args.style |= wxTAB_TRAVERSAL;
            break;
    }
    return args;
}

}  // namespace kvagent
