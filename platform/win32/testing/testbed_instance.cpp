/*
 * Drives the testbed's setup script through the shell. Start runs its start command and takes the
 * address, state folder, key file and shared text from the JSON it prints; it marks the instance
 * started so that Stop, which the destructor also calls, stops it once. The other methods work in
 * the state folder Start learned: they replace the control file by rename, count held.log lines to
 * see a hold begin, and read logs, images and check values.
 */
#include <kvtest/shell_command.h>
#include <kvtest/testbed_instance.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace kv::testing {
namespace {

std::string TestbedDir() {
    return std::string(KV_SOURCE_DIR) + "/testbed";
}

std::string Script() {
    return TestbedDir() + "/setup/instance";
}

std::string ReadWhole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void DropLineEnds(std::string& text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
        text.pop_back();
    }
}

}  // namespace

bool TestbedInstance::Start(const std::string& folder, std::string& reason) {
    folder_ = folder + "/testbed";
    puttyDir_ = folder + "/putty";
    std::filesystem::create_directories(puttyDir_);
    if (!std::filesystem::exists(Script())) {
        reason = "no testbed in this tree";
        return false;
    }
    int status = 0;
    // Standard error joins the output so that a failure's message reaches reason; on success
    // JsonText picks the keys out of it.
    std::string json =
        RunShell(Script() + " start --dir " + ShellQuoted(folder_) + " --address auto --puttydir " +
                     ShellQuoted(puttyDir_) + " 2>&1",
                 &status);
    if (status != 0) {
        reason = "testbed start failed: " + json;
        return false;
    }
    // Set before the fields are checked, so an instance whose start output lacks one is still
    // stopped by Stop.
    started_ = true;
    address_ = JsonText(json, "address");
    state_ = JsonText(json, "state");
    keyFile_ = JsonText(json, "key_file");
    // The shared text is the file's content; a missing file reads as "" and fails the check below.
    sharedText_ = ReadWhole(JsonText(json, "shared_text_file"));
    DropLineEnds(sharedText_);
    if (address_.empty() || state_.empty() || keyFile_.empty() || sharedText_.empty()) {
        reason = "unexpected start output: " + json;
        return false;
    }
    return true;
}

// Clearing started_ makes a second call, such as the destructor's after an explicit Stop, do
// nothing.
void TestbedInstance::Stop() {
    if (started_) {
        RunShell(Script() + " stop --dir " + ShellQuoted(folder_) + " 2>&1");
        started_ = false;
    }
}

bool TestbedInstance::AddClient(const std::string& name, const std::string& password,
                                const std::string& clientId) {
    // Empty gives no flag at all; otherwise, for example, " --cid 'c7'" with its leading space.
    const std::string id = clientId.empty() ? "" : " --cid " + ShellQuoted(clientId);
    int status = 0;
    // The password reaches the script on standard input, not as an argument; only the exit status
    // is kept.
    RunShell("echo " + ShellQuoted(password) + " | " + Script() + " add-client --dir " +
                 ShellQuoted(folder_) + id + " " + ShellQuoted(name) + " 2>&1",
             &status);
    return status == 0;
}

void TestbedInstance::Control(const std::string& json) const {
    const std::string path = state_ + "/control.json";
    // Written whole to a side file, then renamed over control.json in one step, so the server sees
    // either the old file or the new one.
    std::ofstream(path + ".next", std::ios::trunc) << json;
    std::filesystem::rename(path + ".next", path);
}

// One line of held.log per hold started; a missing file counts 0.
int TestbedInstance::HoldsStarted() const {
    std::ifstream held(state_ + "/held.log");
    int count = 0;
    for (std::string line; std::getline(held, line);) {
        ++count;
    }
    return count;
}

void TestbedInstance::Hold(const std::string& command, const std::string& place) {
    // Counted before the control file changes, so WaitForHold waits for a line added after this
    // request. Hold("qmeupd") writes {"hold": {"qmeupd": {}}}.
    holdsBefore_ = HoldsStarted();
    Control(R"({"hold": {")" + command + R"(": )" + place + "}}");
}

bool TestbedInstance::WaitForHold(const std::function<bool()>& never) const {
    // 3000 rounds of 100 ms make the 5 minutes; the count is checked before never, so a hold that
    // began wins.
    for (int i = 0; i < 3000; ++i) {
        if (HoldsStarted() > holdsBefore_) {
            return true;
        }
        if (never && never()) {
            return false;
        }
        usleep(100000);
    }
    return false;
}

std::string TestbedInstance::CommandLog() const {
    return ReadWhole(CommandLogPath());
}

std::string TestbedInstance::ServerLogs() const {
    return ReadWhole(folder_ + "/sshd/sshd.log") + ReadWhole(folder_ + "/raw.log");
}

std::string TestbedInstance::ImagePath(const std::string& client, const std::string& image) const {
    std::string path = ImageFolder(client) + "/" + image;
    return std::filesystem::exists(path) ? path : std::string();
}

// Nonzero exit gives "", and the printed value loses its line ends.
std::string TestbedInstance::CheckValue(const std::vector<std::string>& texts) const {
    std::string command = TestbedDir() + "/server --state " + ShellQuoted(state_) + " checkvalue";
    for (const std::string& text : texts) {
        command += " " + ShellQuoted(text);
    }
    int status = 0;
    std::string out = RunShell(command, &status);
    DropLineEnds(out);
    return status == 0 ? out : std::string();
}

}  // namespace kv::testing
