#include "agent_globals.h"

namespace kvagent {

wxString UiLanguage;

}  // namespace kvagent
