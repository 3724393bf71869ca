// The display language of the agent, shared by its parts. It follows the
// toolkit's locale, which is process-wide itself: the translation helper sets
// it when it loads a catalog, and dates are written in its form.
#pragma once

#include <wx/string.h>

namespace kvagent {

// The canonical name of the loaded display language ("ja_JP"), empty when
// the agent shows its English texts.
extern wxString UiLanguage;

}  // namespace kvagent
