#include "translation_helper.h"

#include <wx/app.h>
#include <wx/choicdlg.h>
#include <wx/listbox.h>
#include <wx/dir.h>
#include <wx/filename.h>
#include <wx/stdpaths.h>
#include <wxwin/registry_config.h>

#include <algorithm>

#include "agent_globals.h"
#include "language_table.h"

namespace kvagent {
namespace {

// The chooser's list is as high as its rows (up to ten, then it scrolls),
// so that none is cut: the dialog's small size showed two and a half. A
// row of the toolkit's GTK list is the text's height and its padding.
void ShowRowsWhole(wxSingleChoiceDialog& dialog, size_t rows) {
    constexpr int kMaxRows = 10;
    constexpr int kRowPadding = 10;
    constexpr int kFrame = 4;
    for (wxWindow* child : dialog.GetChildren()) {
        if (auto* list = dynamic_cast<wxListBox*>(child)) {
            int shown = std::max(1, std::min(static_cast<int>(rows), kMaxRows));
            list->SetMinSize(wxSize(-1, shown * (list->GetCharHeight() + kRowPadding) + kFrame));
        }
    }
    dialog.Fit();
}

constexpr const char* kCatalog = "KorvaneAgent";
constexpr const char* kValueName = "wxTranslation_Language";

// The locale name of the system's language, empty when the toolkit does not
// know it.
wxString SystemLanguageName() {
    int system = wxLocale::GetSystemLanguage();
    if (system == wxLANGUAGE_UNKNOWN || system == wxLANGUAGE_DEFAULT) {
        return wxString();
    }
    const wxLanguageInfo* info = wxLocale::GetLanguageInfo(system);
    return info != nullptr ? info->CanonicalName : wxString();
}

// The stored number of a locale name: the fixed table's, else the toolkit's own.
long NumberOf(const wxString& name) {
    long number = StoredLanguageNumber(name);
    if (number >= 0) {
        return number;
    }
    const wxLanguageInfo* info = wxLocale::FindLanguageInfo(name);
    return info != nullptr ? info->Language : -1;
}

}  // namespace

TranslationHelper::TranslationHelper(wxApp& owner) : owner_(owner) {
    LoadLanguage();
}

TranslationHelper::~TranslationHelper() = default;

wxString TranslationHelper::LanguageFolder() const {
    wxFileName program(wxStandardPaths::Get().GetExecutablePath());
    return program.GetPath() + wxFILE_SEP_PATH + "lang";
}

void TranslationHelper::CollectLanguages(wxArrayString& names, wxArrayLong& numbers) const {
    names.clear();
    numbers.clear();
    if (!SystemLanguageName().empty()) {
        names.push_back(_("Default"));
        numbers.push_back(kStoredSystemLanguage);
    }
    wxDir folder(LanguageFolder());
    if (!folder.IsOpened()) {
        return;
    }
    wxString sub;
    for (bool more = folder.GetFirst(&sub, wxEmptyString, wxDIR_DIRS); more;
         more = folder.GetNext(&sub)) {
        const wxLanguageInfo* info = wxLocale::FindLanguageInfo(sub);
        wxString catalog =
            LanguageFolder() + wxFILE_SEP_PATH + sub + wxFILE_SEP_PATH + kCatalog + ".mo";
        if (info == nullptr || !wxFileName::FileExists(catalog)) {
            continue;
        }
        names.push_back(sub == "zh_TW" ? wxString("Chinese (Traditional)") : info->Description);
        numbers.push_back(NumberOf(sub));
    }
}

bool TranslationHelper::ChooseLanguage(const wxArrayString& names, const wxArrayLong& numbers) {
    if (names.size() != numbers.size()) {
        return false;
    }
    wxSingleChoiceDialog dialog(nullptr, _("Select the language"), _("Language"), names);
    ShowRowsWhole(dialog, names.size());
    wxSize size(200, 150);
    size.IncTo(dialog.GetBestSize());
    dialog.SetSize(size);
    dialog.Centre();
    if (dialog.ShowModal() != wxID_OK) {
        return false;
    }
    chosen_ = numbers[static_cast<size_t>(dialog.GetSelection())];
    SaveLanguage(false);
    return true;
}

void TranslationHelper::SaveLanguage(bool reset) {
    long value = (reset || chosen_ == -1) ? kStoredNoLanguage : chosen_;
    kv::wxwin::RegistryConfig config(owner_.GetAppName() + "Agent", owner_.GetVendorName());
    config.Write(kValueName, value);
    config.Flush();
}

bool TranslationHelper::LoadLanguage() {
    chosen_ = -1;
    kv::wxwin::RegistryConfig config(owner_.GetAppName() + "Agent", owner_.GetVendorName());
    long stored = kStoredSystemLanguage;
    if (!config.Read(kValueName, &stored)) {
        stored = kStoredSystemLanguage;
    }
    if (stored == kStoredNoLanguage) {
        return false;
    }
    wxArrayString names;
    wxArrayLong numbers;
    CollectLanguages(names, numbers);
    bool listed = false;
    for (long number : numbers) {
        listed = listed || number == stored;
    }
    if (!listed) {
        return false;
    }
    wxString name =
        stored == kStoredSystemLanguage ? SystemLanguageName() : StoredLanguageName(stored);
    const wxLanguageInfo* info = name.empty() ? wxLocale::GetLanguageInfo(static_cast<int>(stored))
                                              : wxLocale::FindLanguageInfo(name);
    if (info == nullptr) {
        return false;
    }
    // A locale the system cannot set is a log line: the toolkit's own report
    // would be a modal box that holds the start-up.
    locale_.reset();
    wxLog::EnableLogging(false);
    auto locale = std::make_unique<wxLocale>();
    bool set = locale->Init(info->Language, wxLOCALE_LOAD_DEFAULT);
    wxLog::EnableLogging(true);
    if (!set) {
        // Told once the log is in the working folder (the language loads first).
        unsetLocale_ = info->CanonicalName;
    }
    wxFileName program(wxStandardPaths::Get().GetExecutablePath());
    locale->AddCatalogLookupPathPrefix(program.GetPath());
    locale->AddCatalogLookupPathPrefix(LanguageFolder());
    locale->AddCatalog(kCatalog);
    locale_ = std::move(locale);
    UiLanguage = info->CanonicalName;
    return true;
}

bool TranslationHelper::SelectLanguage() {
    wxArrayString names;
    wxArrayLong numbers;
    CollectLanguages(names, numbers);
    return ChooseLanguage(names, numbers);
}

}  // namespace kvagent
