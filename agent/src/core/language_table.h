// The numbers under which the chosen display language is stored. They are the
// toolkit's language identifiers as the agent first stored them; the table
// keeps them fixed whatever identifiers a later toolkit gives the languages.
#pragma once

#include <wx/string.h>

namespace kvagent {

// Stored values with a meaning of their own.
inline constexpr long kStoredSystemLanguage = 0;  // the system's own language
inline constexpr long kStoredNoLanguage = 1;      // the English texts

// The stored number of a locale name ("ja_JP"), -1 for a name not in the table.
long StoredLanguageNumber(const wxString& canonicalName);
// The locale name of a stored number, empty for a number not in the table.
wxString StoredLanguageName(long number);

}  // namespace kvagent
