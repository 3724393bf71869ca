// Running shell command lines from tests and benchmarks: quoting an argument,
// taking a command's output and exit status, and reading a text value from the
// one-level JSON object a helper program prints (the testbed's "start", say).
#pragma once

#include <stdio.h>
#include <sys/wait.h>

#include <string>

namespace kv::testing {

// One shell word, quoted so that the shell takes it as it stands.
inline std::string ShellQuoted(const std::string& text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'') {
            out += "'\\''";
        } else {
            out.push_back(c);
        }
    }
    return out + "'";
}

// Runs a shell command line; its standard output, and its exit status in
// *status (-1 when it could not run or did not exit).
inline std::string RunShell(const std::string& command, int* status = nullptr) {
    std::string output;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        if (status != nullptr) {
            *status = -1;
        }
        return output;
    }
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) {
        output.append(buffer, n);
    }
    int result = pclose(pipe);
    if (status != nullptr) {
        *status = WIFEXITED(result) ? WEXITSTATUS(result) : -1;
    }
    return output;
}

// The text value of a key in a one-level JSON object, "" when absent.
inline std::string JsonText(const std::string& json, const std::string& key) {
    size_t at = json.find("\"" + key + "\"");
    if (at == std::string::npos) {
        return {};
    }
    size_t open = json.find('"', json.find(':', at) + 1);
    size_t close = json.find('"', open + 1);
    return open == std::string::npos || close == std::string::npos
               ? std::string()
               : json.substr(open + 1, close - open - 1);
}

}  // namespace kv::testing
