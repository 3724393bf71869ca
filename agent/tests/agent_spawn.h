// Starting a program of the agent (a build of the agent, a window program)
// as a test's child process.
#pragma once

#include <gtest/gtest.h>
#include <kvtest/shell_command.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;
// The GUI harness's LeakSanitizer list (GTK and its libraries' process-long
// caches), given to the child, which is built without the harness.
extern "C" const char* __lsan_default_suppressions();

namespace kvagent_testing {

// Writes the harness's LeakSanitizer list to path; returns the environment
// entry that gives it to a child.
inline std::string LeakSuppressionsEntry(const std::string& path) {
    std::ofstream list(path);
    EXPECT_TRUE(list.is_open()) << path;
    list << __lsan_default_suppressions();
    return "LSAN_OPTIONS=suppressions=" + path;
}

// Starts argv[0] with argv in this process's environment, each entry of
// overrides ("NAME=value") in place of this process's entry of that name.
// Returns the child's id; a failed start fails the case and returns -1.
inline pid_t SpawnWithEnvironment(std::vector<std::string> argv,
                                  std::vector<std::string> overrides) {
    std::vector<char*> rawArgs;
    for (std::string& arg : argv) {
        rawArgs.push_back(arg.data());
    }
    rawArgs.push_back(nullptr);
    const std::vector<std::string> replaced = overrides;
    auto isReplaced = [&replaced](std::string_view entry) {
        for (const std::string& override : replaced) {
            const std::string_view name(override.data(), override.find('=') + 1);
            if (entry.substr(0, name.size()) == name) {
                return true;
            }
        }
        return false;
    };
    std::vector<std::string> env = std::move(overrides);
    for (char** entry = environ; *entry != nullptr; ++entry) {
        if (!isReplaced(*entry)) {
            env.push_back(*entry);
        }
    }
    std::vector<char*> rawEnv;
    for (std::string& entry : env) {
        rawEnv.push_back(entry.data());
    }
    rawEnv.push_back(nullptr);
    pid_t pid = -1;
    EXPECT_EQ(posix_spawn(&pid, rawArgs[0], nullptr, nullptr, rawArgs.data(), rawEnv.data()), 0);
    return pid;
}

// A machine made ready for an agent as the installation leaves it: its data
// folder (programData/Korvane, into data) holding the tray icons copied from
// resourceDir, and the account's profile folder (root/home, into home).
inline void PrepareAgentFolders(const std::string& programData, const std::string& root,
                                const std::string& resourceDir, std::string& data,
                                std::string& home) {
    data = programData + "/Korvane";
    mkdir(data.c_str(), 0777);
    home = root + "/home";
    mkdir(home.c_str(), 0700);
    ASSERT_EQ(system(("cp -r " + kv::testing::ShellQuoted(resourceDir) + " " +
                      kv::testing::ShellQuoted(data))
                         .c_str()),
              0);
}

// Starts a build of the agent: HOME made home (the account's profile, where
// the per-user lock lives), LeakSanitizer given the harness's list written
// to suppressionsFile, and extraEnv added.
inline pid_t SpawnAgent(std::vector<std::string> argv, const std::string& home,
                        const std::string& suppressionsFile,
                        const std::vector<std::string>& extraEnv = {}) {
    std::vector<std::string> overrides = {"HOME=" + home, LeakSuppressionsEntry(suppressionsFile)};
    overrides.insert(overrides.end(), extraEnv.begin(), extraEnv.end());
    return SpawnWithEnvironment(std::move(argv), std::move(overrides));
}

}  // namespace kvagent_testing
