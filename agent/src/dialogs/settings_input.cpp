/*
 * Defines which characters the three settings fields accept, and the checks Apply runs on the
 * typed values. Each field's validator allows digits, ASCII letters and a few extra marks. The
 * same validators act as key filters on the controls and, through FitsList, check the whole text
 * at Apply, so the two lists cannot differ.
 */
#include "settings_input.h"

namespace kvagent {

namespace {

const char kLettersAndDigits[] = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";

wxTextValidator IncludeListValidator(const wxString& extra) {
    wxTextValidator validator(wxFILTER_INCLUDE_CHAR_LIST);
    validator.SetCharIncludes(wxString(kLettersAndDigits) + extra);
    return validator;
}

// Rejects any character at or above 128 first, then lets the include-list validator check the
// rest; IsValid returns an empty message when every character is on the list.
bool FitsList(const wxTextValidator& validator, const wxString& text) {
    for (wxUniChar c : text) {
        if (c.GetValue() >= 128) {
            return false;
        }
    }
    return validator.IsValid(text).empty();
}

}  // namespace

wxTextValidator ServerValidator() {
    return IncludeListValidator("._-");
}

wxTextValidator NameValidator() {
    return IncludeListValidator("._-");
}

wxTextValidator PasswordValidator() {
    return IncludeListValidator("_-!#@");
}

SettingsInputFault CheckSettingsInput(const wxString& server, const wxString& name,
                                      const wxString& password, const wxString& selection) {
    // Blank fields are reported before bad characters, and both before the disk choice, so a form
    // with several faults reports only the first.
    if (name.empty() || password.empty() || server.empty()) {
        return SettingsInputFault::BlankField;
    }
    // A server name that begins with "-" would reach the SSH client as an option.
    if (!FitsList(ServerValidator(), server) || server.StartsWith("-") ||
        !FitsList(NameValidator(), name) || !FitsList(PasswordValidator(), password)) {
        return SettingsInputFault::InvalidCharacter;
    }
    if (selection.Find('1') == wxNOT_FOUND) {
        return SettingsInputFault::NoDiskChosen;
    }
    return SettingsInputFault::None;
}

wxString DiskSelectionText(const std::vector<bool>& ticked, const std::vector<bool>& selectable) {
    wxString selection;
    // Gives one character per ticked entry, and a missing selectable entry counts as not
    // selectable. For example, ticked {1,1,0} with selectable {1,0,1} gives "100".
    for (size_t i = 0; i < ticked.size(); ++i) {
        const bool chosen = ticked[i] && i < selectable.size() && selectable[i];
        selection += chosen ? '1' : '0';
    }
    return selection;
}

}  // namespace kvagent
