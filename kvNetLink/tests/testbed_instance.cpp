/*
 * Drives the testbed's instance script and server program through shell commands. Start runs
 * "instance start", takes the address, state folder, key file and shared text from its JSON
 * output, and marks the instance started so that Stop runs "instance stop" only then, and only
 * once. AddClient uses the folder that Start stored; Control, ServerCheckValue and CommandLog use
 * the state folder, so a successful Start must come first. Control replaces the control file that
 * the server reads from that state folder.
 */
#include "testbed_instance.h"

#include <kvtest/shell_command.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace kvnettest {
namespace {

using kv::testing::JsonText;
using kv::testing::ShellQuoted;

// Without KV_SOURCE_DIR the script paths resolve against the current folder.
std::string SourceDir() {
    const char* dir = getenv("KV_SOURCE_DIR");
    return dir != nullptr ? dir : ".";
}

// A file that cannot be opened yields empty text, which lets Start catch a missing shared text
// file through its emptiness check.
std::string ReadWhole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

std::string TestbedInstance::Run(const std::string& command, int* status) const {
    return kv::testing::RunShell(command, status);
}

bool TestbedInstance::Start(const std::string& folder, std::string& reason) {
    folder_ = folder + "/testbed";
    puttyDir_ = folder + "/putty";
    // The putty folder is created before the script check, so it exists even when there is no
    // testbed.
    std::filesystem::create_directories(puttyDir_);
    const std::string script = SourceDir() + "/testbed/setup/instance";
    if (!std::filesystem::exists(script)) {
        reason = "no testbed in this tree";
        return false;
    }
    int status = 0;
    // With "2>&1" the script's error output lands in the captured text, so a failure reason
    // carries it.
    std::string json = Run(script + " start --dir " + ShellQuoted(folder_) +
                               " --address auto --puttydir " + ShellQuoted(puttyDir_) + " 2>&1",
                           &status);
    if (status != 0) {
        reason = "testbed start failed: " + json;
        return false;
    }
    // This is set before the output checks, so Stop still stops an instance whose output was
    // unexpected.
    started_ = true;
    address_ = JsonText(json, "address");
    state_ = JsonText(json, "state");
    keyFile_ = JsonText(json, "key_file");
    sharedText_ = ReadWhole(JsonText(json, "shared_text_file"));
    // Trailing line ends are stripped, so a file holding "text\r\n" gives "text".
    while (!sharedText_.empty() && (sharedText_.back() == '\n' || sharedText_.back() == '\r')) {
        sharedText_.pop_back();
    }
    if (address_.empty() || keyFile_.empty() || sharedText_.empty()) {
        reason = "unexpected start output: " + json;
        return false;
    }
    return true;
}

void TestbedInstance::Stop() {
    if (started_) {
        Run(SourceDir() + "/testbed/setup/instance stop --dir " + ShellQuoted(folder_) + " 2>&1");
        started_ = false;
    }
}

bool TestbedInstance::AddClient(const std::string& name, const std::string& password,
                                const std::string& clientId) {
    int status = 0;
    // The password reaches the script on its standard input through echo, not as an argument;
    // "--cid" is added only for a non-empty id, and the name comes last.
    std::string command = "echo " + ShellQuoted(password) + " | " + SourceDir() +
                          "/testbed/setup/instance add-client --dir " + ShellQuoted(folder_);
    if (!clientId.empty()) {
        command += " --cid " + ShellQuoted(clientId);
    }
    Run(command + " " + ShellQuoted(name) + " 2>&1", &status);
    return status == 0;
}

void TestbedInstance::Control(const std::string& json) {
    std::ofstream out(state_ + "/control.json", std::ios::trunc);
    out << json;
}

UINT32 TestbedInstance::ServerCheckValue(const std::string& a, const std::string& b,
                                         const std::string& c, const std::string& d) {
    std::string out =
        Run(SourceDir() + "/testbed/server --state " + ShellQuoted(state_) + " checkvalue " +
            ShellQuoted(a) + " " + ShellQuoted(b) + " " + ShellQuoted(c) + " " + ShellQuoted(d));
    // The output is read as decimal, and the trailing line end stops the parse; output that is not
    // a number gives 0.
    return static_cast<UINT32>(strtoul(out.c_str(), nullptr, 10));
}

// Read anew on each call, so callers can compare the log before and after a command; empty when no
// log exists.
std::string TestbedInstance::CommandLog() const {
    return ReadWhole(state_ + "/commands.log");
}

}  // namespace kvnettest
