// Text helpers for the ini files this layer reads (machine.ini and the
// private profile files).
#pragma once

#include <string>

namespace kvw {

// The text without the blanks, tabs and line ends around it.
inline std::string Trim(const std::string& s) {
    size_t b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) {
        return "";
    }
    size_t e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

}  // namespace kvw
