// Values of the task service's .ini file, read at the moment they are needed
// (an edited value counts from its next use on), and how far the file can be
// trusted.
#pragma once

#include <string>

namespace kvts {

// At most 499 characters of a value count.
constexpr unsigned kValueBuffer = 500;

std::string ReadSetting(const char* section, const char* key, const char* defaultValue);
// Yes when the first character is Y, y or 1.
bool ReadYes(const char* section, const char* key, const char* defaultValue);
// A decimal number as atoi reads it (no digits: 0).
int ReadNumber(const char* section, const char* key, const char* defaultValue);

std::string ServiceName();

// What the .ini's owner and rights allow: programs only from a file that no
// account but LocalSystem and the administrators can change, passwords only
// from one that no other account can read either.
struct IniTrust {
    bool programs = false;
    bool passwords = false;
};
IniTrust CheckIniTrust();

}  // namespace kvts
