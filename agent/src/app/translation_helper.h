// The display language: loaded from the user's stored choice at start-up,
// chosen anew from the tray menu (taking effect at the next start).
#pragma once

#include <wx/arrstr.h>
#include <wx/dynarray.h>
#include <wx/intl.h>
#include <wx/string.h>

#include <memory>

class wxApp;

namespace kvagent {

class TranslationHelper {
public:
    // Loads the stored language at once.
    explicit TranslationHelper(wxApp& owner);
    ~TranslationHelper();
    TranslationHelper(const TranslationHelper&) = delete;
    TranslationHelper& operator=(const TranslationHelper&) = delete;

    // true when a locale was set.
    bool LoadLanguage();
    // "Default" (the system's language, when known) and every folder of the
    // language folder that names a known locale and holds the catalog.
    void CollectLanguages(wxArrayString& names, wxArrayLong& numbers) const;
    // The chooser; true when the user picked a language and it was stored.
    bool ChooseLanguage(const wxArrayString& names, const wxArrayLong& numbers);
    // Stores the choice (1, the English texts, for reset or no choice).
    void SaveLanguage(bool reset);
    // The tray menu's command: collect, then choose.
    bool SelectLanguage();

    // The folder of the catalogs, "lang" beside the program.
    wxString LanguageFolder() const;
    // The locale that the system could not set at the load, empty when none.
    const wxString& UnsetLocale() const { return unsetLocale_; }

private:
    wxApp& owner_;
    std::unique_ptr<wxLocale> locale_;
    long chosen_ = -1;
    wxString unsetLocale_;
};

}  // namespace kvagent
