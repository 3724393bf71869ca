/*
 * Drives one testbed instance through its setup script in the shell. Start runs "start" and reads
 * the address, state folder, key file and shared-text file name from the JSON it prints. AddClient
 * and Stop run "add-client" and "stop" against the same folder. CheckValue calls the testbed
 * server against the state folder, so both depend on a successful Start. RunPlink launches plink
 * directly with posix_spawnp and passes this process's environment, so the PUTTYDIR the caller set
 * reaches it.
 */
#include "testbed_peer.h"

#include <kvtest/shell_command.h>

#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

// posix_spawnp is given this environment so that plink inherits PUTTYDIR and the rest.
extern char** environ;

namespace kv::bench {
namespace {

using kv::testing::JsonText;
using kv::testing::RunShell;
using kv::testing::ShellQuoted;

std::string Script() {
    return std::string(KV_SOURCE_DIR) + "/testbed/setup/instance";
}

}  // namespace

bool TestbedPeer::Start(const std::string& folder, std::string& reason) {
    folder_ = folder + "/testbed";
    puttyDir_ = folder + "/putty";
    // The putty folder is made before the script is given it as --puttydir.
    std::filesystem::create_directories(puttyDir_);
    int status = 0;
    std::string json =
        RunShell(Script() + " start --dir " + ShellQuoted(folder_) + " --address auto --puttydir " +
                     ShellQuoted(puttyDir_) + " 2>&1",
                 &status);
    if (status != 0) {
        reason = "testbed start failed: " + json;
        return false;
    }
    // This is set before the fields are checked, so an instance that started but printed
    // incomplete output is still stopped by Stop or the destructor.
    started_ = true;
    address_ = JsonText(json, "address");
    state_ = JsonText(json, "state");
    keyFile_ = JsonText(json, "key_file");
    // The shared text is the first line of the file named in the JSON; a missing file leaves it
    // empty and fails the check below.
    std::ifstream in(JsonText(json, "shared_text_file"));
    std::getline(in, sharedText_);
    if (address_.empty() || keyFile_.empty() || sharedText_.empty()) {
        reason = "unexpected start output: " + json;
        return false;
    }
    return true;
}

void TestbedPeer::Stop() {
    if (started_) {
        int status = 0;
        // The exit status is ignored; started_ is cleared either way, so a second Stop does
        // nothing.
        RunShell(Script() + " stop --dir " + ShellQuoted(folder_) + " 2>&1", &status);
        started_ = false;
    }
}

bool TestbedPeer::AddClient(const std::string& name, const std::string& password,
                            const std::string& clientId) {
    int status = 0;
    // An empty clientId leaves out --cid altogether.
    const std::string id = clientId.empty() ? "" : " --cid " + ShellQuoted(clientId);
    // The password reaches the script on its standard input through echo.
    RunShell("echo " + ShellQuoted(password) + " | " + Script() + " add-client --dir " +
                 ShellQuoted(folder_) + id + " " + ShellQuoted(name) + " 2>&1",
             &status);
    return status == 0;
}

std::string TestbedPeer::CheckValue(const std::vector<std::string>& texts) const {
    std::string command = std::string(KV_SOURCE_DIR) + "/testbed/server --state " +
                          ShellQuoted(state_) + " checkvalue";
    for (const std::string& text : texts) {
        command += " " + ShellQuoted(text);
    }
    int status = 0;
    std::string out = RunShell(command, &status);
    // Trailing newlines and carriage returns are removed, e.g. "abc\r\n" becomes "abc".
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) {
        out.pop_back();
    }
    // A nonzero exit gives an empty string, even when the server printed something.
    return status == 0 ? out : std::string();
}

int RunPlink(const std::vector<std::string>& args, const std::string& inputPath) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Plink's standard input is the file; its output and errors go to /dev/null.
    posix_spawn_file_actions_addopen(&actions, 0, inputPath.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> argv{"plink"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> pointers;
    for (std::string& arg : argv) {
        // posix_spawnp takes non-const char pointers, which std::string::data gives since C++17.
        pointers.push_back(arg.data());
    }
    pointers.push_back(nullptr);
    pid_t pid = -1;
    // The p variant searches PATH for plink.
    int spawned = posix_spawnp(&pid, "plink", &actions, nullptr, pointers.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        return -1;
    }
    int status = 0;
    // Both a failed spawn and a failed wait give -1, the same value as a process killed by a
    // signal.
    if (waitpid(pid, &status, 0) != pid) {
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace kv::bench
