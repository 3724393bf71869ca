// Whole-text matches of a POSIX extended regular expression (the C library's
// matcher: std::regex costs each file that uses it seconds of compile time).
#pragma once

#include <regex.h>

#include <string>

namespace kvprobe::test {

// True when `pattern` matches the whole of `text`.
inline bool MatchesWhole(const std::string& text, const std::string& pattern) {
    regex_t compiled;
    if (regcomp(&compiled, ("^(" + pattern + ")$").c_str(), REG_EXTENDED | REG_NOSUB) != 0) {
        return false;
    }
    const bool matched = regexec(&compiled, text.c_str(), 0, nullptr, 0) == 0;
    regfree(&compiled);
    return matched && text.find('\0') == std::string::npos;
}

}  // namespace kvprobe::test
