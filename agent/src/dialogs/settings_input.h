// What the settings dialog accepts in its three fields: the characters each
// may hold (the fields' key filters and Apply's check share these lists), and
// Apply's checks of the typed values before any login.
#pragma once

#include <wx/string.h>
#include <wx/valtext.h>

#include <vector>

namespace kvagent {

// The agent name and the password take at most 15 characters; the server
// field at most 511 (the libraries' buffers).
inline constexpr unsigned long kNameMaxChars = 15;
inline constexpr unsigned long kPasswordMaxChars = 15;
inline constexpr unsigned long kServerMaxChars = 511;

// Validators that swallow a typed character outside the field's list.
wxTextValidator ServerValidator();
wxTextValidator NameValidator();
wxTextValidator PasswordValidator();

enum class SettingsInputFault {
    None,
    BlankField,        // the server, the name or the password is empty
    InvalidCharacter,  // a character outside a field's list (pasted text), or a server
                       // that begins with "-"
    NoDiskChosen,      // no selectable disk is ticked
};

// Apply's checks in their order. selection: one "1" or "0" per disk, a
// disk that cannot be chosen counting as "0".
SettingsInputFault CheckSettingsInput(const wxString& server, const wxString& name,
                                      const wxString& password, const wxString& selection);

// "1" for each ticked disk that can be chosen, "0" for every other disk.
wxString DiskSelectionText(const std::vector<bool>& ticked, const std::vector<bool>& selectable);

}  // namespace kvagent
