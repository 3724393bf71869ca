/*
 * Runs a testbed instance through a shell script kept under the source tree and reads back what it
 * reports. Start runs the script's "start" step and takes the address, state folder, key file and
 * shared text from the JSON it prints. The other calls need a successful Start first, since they
 * build paths under the state folder or hand the instance folder back to the script. Stop runs the
 * script's "stop" step once per start, and the destructor calls it.
 */
#include "road_testbed.h"

#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace kvws::testing {
namespace {

std::string Script() {
    return std::string(KV_SOURCE_DIR) + "/testbed/setup/instance";
}

std::string ReadWhole(const std::string& path) {
    // A file that is missing or cannot be opened yields an empty string.
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

bool RoadTestbed::Start(const std::string& folder, std::string& reason) {
    folder_ = folder + "/testbed";
    puttyDir_ = folder + "/putty";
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
    // Set before the output is checked, so Stop still shuts down an instance whose output lacked a
    // field.
    started_ = true;
    address_ = JsonText(json, "address");
    state_ = JsonText(json, "state");
    keyFile_ = JsonText(json, "key_file");
    sharedText_ = ReadWhole(JsonText(json, "shared_text_file"));
    // Strips trailing line ends, so "abc\r\n" becomes "abc".
    while (!sharedText_.empty() && (sharedText_.back() == '\n' || sharedText_.back() == '\r')) {
        sharedText_.pop_back();
    }
    if (address_.empty() || state_.empty() || keyFile_.empty() || sharedText_.empty()) {
        reason = "unexpected start output: " + json;
        return false;
    }
    return true;
}

void RoadTestbed::Stop() {
    if (started_) {
        RunShell(Script() + " stop --dir " + ShellQuoted(folder_) + " 2>&1");
        started_ = false;
    }
}

bool RoadTestbed::AddClient(const std::string& name, const std::string& password,
                            const std::string& clientId) {
    int status = 0;
    // The password reaches the script on its standard input, not as an argument.
    RunShell("echo " + ShellQuoted(password) + " | " + Script() + " add-client --dir " +
                 ShellQuoted(folder_) + " --cid " + ShellQuoted(clientId) + " " +
                 ShellQuoted(name) + " 2>&1",
             &status);
    return status == 0;
}

void RoadTestbed::Control(const std::string& json) const {
    // Each call replaces the whole file, so earlier instructions are dropped.
    std::ofstream(state_ + "/control.json", std::ios::trunc) << json;
}

std::string RoadTestbed::CommandLog() const {
    return ReadWhole(state_ + "/commands.log");
}

std::string RoadTestbed::ImagePath(const std::string& client, const std::string& image) const {
    // An empty image name yields the client's images folder itself.
    std::string path = state_ + "/clients/" + client + "/images/" + image;
    return std::filesystem::exists(path) ? path : std::string();
}

}  // namespace kvws::testing
