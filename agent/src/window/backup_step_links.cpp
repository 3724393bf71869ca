/*
 * Dims and disables the Options link when the step asks for it; any other step, or a window
 * without that link, leaves the links as they are.
 */
#include "backup_step_links.h"

#include <wx/colour.h>

#include "coloured_link.h"

namespace kvagent {

void ApplyBackupStepMenuLinks(MainWindowControls& controls, const BackupStep& step) {
    if (!step.dimOptionsLink || controls.linkOptions == nullptr) {
        return;
    }
    auto* options = controls.linkOptions;
    options->SetNormalColour(wxColour(kDimLink.red, kDimLink.green, kDimLink.blue));
    options->Disable();
}

}  // namespace kvagent
