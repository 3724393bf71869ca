// The service's failure codes of the bsi and cib rows as the agent shows
// them: the stage's name for the agent's log and the user's sentence.
#pragma once

#include <wx/string.h>

#include <cstdint>

namespace kvagent {

// The KVWERR_* name of a stage code, or null for a code without one.
const wchar_t* ServiceErrCodeToStr(std::int32_t code);

// The same name for a "%s" log line: the empty text for a code without one.
wxString ServiceErrName(std::int32_t code);

// The user's sentence (translated, "%P" expanded) for a failed full backup
// and for a protection error.
wxString BsiErrorMessage(std::int32_t errcode1, std::uint32_t errcode2);
wxString CibErrorMessage(std::int32_t errcode1, std::uint32_t errcode2);

}  // namespace kvagent
