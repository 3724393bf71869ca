#include "language_table.h"

namespace kvagent {
namespace {

struct StoredLanguage {
    long number;
    const char* name;
};

// The toolkit's identifiers of 3.2.2 for the languages the agent has
// catalogs for (and their language-only forms).
constexpr StoredLanguage kStored[] = {
    {428, "ja"}, {429, "ja_JP"}, {137, "zh_TW"}, {175, "en"}, {276, "en_US"},
};

}  // namespace

long StoredLanguageNumber(const wxString& canonicalName) {
    for (const StoredLanguage& entry : kStored) {
        if (canonicalName == entry.name) {
            return entry.number;
        }
    }
    return -1;
}

wxString StoredLanguageName(long number) {
    for (const StoredLanguage& entry : kStored) {
        if (entry.number == number) {
            return entry.name;
        }
    }
    return wxString();
}

}  // namespace kvagent
