// The first match of a POSIX extended regular expression in a program's
// output, with its groups (the C library's matcher: std::regex costs each
// file that uses it seconds of compile time).
#pragma once

#include <regex.h>

#include <optional>
#include <string>
#include <vector>

namespace kv::volumes::test {

// The groups of the first match of `pattern` in `text`, [0] the whole match;
// nothing when it does not occur (or the pattern is not valid).
inline std::optional<std::vector<std::string>> SearchText(const std::string& text,
                                                          const std::string& pattern) {
    regex_t compiled;
    if (regcomp(&compiled, pattern.c_str(), REG_EXTENDED) != 0) {
        return std::nullopt;
    }
    std::vector<regmatch_t> match(compiled.re_nsub + 1);
    const bool found = regexec(&compiled, text.c_str(), match.size(), match.data(), 0) == 0;
    regfree(&compiled);
    if (!found) {
        return std::nullopt;
    }
    std::vector<std::string> groups;
    for (const regmatch_t& group : match) {
        groups.push_back(group.rm_so < 0 ? std::string()
                                         : text.substr(group.rm_so, group.rm_eo - group.rm_so));
    }
    return groups;
}

}  // namespace kv::volumes::test
