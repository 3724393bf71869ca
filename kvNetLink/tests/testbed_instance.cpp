#include "testbed_instance.h"

#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace kvnettest {
namespace {

std::string SourceDir() {
    const char* dir = getenv("KV_SOURCE_DIR");
    return dir != nullptr ? dir : ".";
}

std::string ReadWhole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The text value of a key in the one-level JSON object that `start` prints.
std::string JsonText(const std::string& json, const std::string& key) {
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

std::string Quoted(const std::string& text) {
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

}  // namespace

std::string TestbedInstance::Run(const std::string& command, int* status) const {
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

bool TestbedInstance::Start(const std::string& folder, std::string& reason) {
    folder_ = folder + "/testbed";
    puttyDir_ = folder + "/putty";
    std::filesystem::create_directories(puttyDir_);
    const std::string script = SourceDir() + "/testbed/setup/instance";
    if (!std::filesystem::exists(script)) {
        reason = "no testbed in this tree";
        return false;
    }
    int status = 0;
    std::string json = Run(script + " start --dir " + Quoted(folder_) +
                               " --address auto --puttydir " + Quoted(puttyDir_) + " 2>&1",
                           &status);
    if (status != 0) {
        reason = "testbed start failed: " + json;
        return false;
    }
    started_ = true;
    address_ = JsonText(json, "address");
    state_ = JsonText(json, "state");
    keyFile_ = JsonText(json, "key_file");
    sharedText_ = ReadWhole(JsonText(json, "shared_text_file"));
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
        Run(SourceDir() + "/testbed/setup/instance stop --dir " + Quoted(folder_) + " 2>&1");
        started_ = false;
    }
}

bool TestbedInstance::AddClient(const std::string& name, const std::string& password,
                                const std::string& clientId) {
    int status = 0;
    std::string command = "echo " + Quoted(password) + " | " + SourceDir() +
                          "/testbed/setup/instance add-client --dir " + Quoted(folder_);
    if (!clientId.empty()) {
        command += " --cid " + Quoted(clientId);
    }
    Run(command + " " + Quoted(name) + " 2>&1", &status);
    return status == 0;
}

void TestbedInstance::Control(const std::string& json) {
    std::ofstream out(state_ + "/control.json", std::ios::trunc);
    out << json;
}

UINT32 TestbedInstance::ServerCheckValue(const std::string& a, const std::string& b,
                                         const std::string& c, const std::string& d) {
    std::string out =
        Run(SourceDir() + "/testbed/server --state " + Quoted(state_) + " checkvalue " + Quoted(a) +
            " " + Quoted(b) + " " + Quoted(c) + " " + Quoted(d));
    return static_cast<UINT32>(strtoul(out.c_str(), nullptr, 10));
}

std::string TestbedInstance::CommandLog() const {
    return ReadWhole(state_ + "/commands.log");
}

}  // namespace kvnettest
