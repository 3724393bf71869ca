// One instance of the backup-server stand-in (testbed/) for a test or a
// benchmark: its own loopback address, sshd and raw port, client accounts, the
// key file and shared text an installation points at, its control file and
// what it stored.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace kv::testing {

class TestbedInstance {
public:
    TestbedInstance() = default;
    TestbedInstance(const TestbedInstance&) = delete;
    TestbedInstance& operator=(const TestbedInstance&) = delete;
    ~TestbedInstance() { Stop(); }

    // Starts the instance under folder; false (with a reason) when it cannot.
    bool Start(const std::string& folder, std::string& reason);
    void Stop();

    // A client account; clientId (if given) is the id it already holds.
    bool AddClient(const std::string& name, const std::string& password,
                   const std::string& clientId = "");
    // Replaces the control file (what the server is told to answer, fail, drop or
    // hold), whole at once: the server never reads half of it.
    void Control(const std::string& json) const;
    // How many holds the server has started (a hold lasts until a control file
    // without it replaces the one that asked for it).
    int HoldsStarted() const;
    // Holds the next `command` ("live bsien", "qmeupd", ...) at `place`: "{}"
    // before its answer, R"({"mid_answer": true})" between the two pieces of
    // the answer, R"({"after_blocks": N})" after N blocks of a stream. The
    // control file then names this hold alone.
    void Hold(const std::string& command, const std::string& place = "{}");
    // Until the server started the hold asked for last: false once `never`
    // says it will not come, or after 5 minutes of real time.
    bool WaitForHold(const std::function<bool()>& never = {}) const;
    // Lets every held command go on (a control file without holds).
    void ReleaseHolds() const { Control("{}"); }
    // The server's record of the commands it handled (one JSON line each).
    std::string CommandLogPath() const { return state_ + "/commands.log"; }
    std::string CommandLog() const;
    // What the instance's SSH server logged (connections, logins, their ends),
    // then what the raw-port server wrote on its own (errors of its sessions).
    std::string ServerLogs() const;
    // The pid files of the instance's SSH server and raw-port server.
    std::vector<std::string> ServerPidFiles() const {
        return {folder_ + "/sshd/sshd.pid", folder_ + "/raw.pid"};
    }
    // The folder of a client's stored images.
    std::string ImageFolder(const std::string& client) const {
        return state_ + "/clients/" + client + "/images";
    }
    // The stored image of a client, or "" when there is none.
    std::string ImagePath(const std::string& client, const std::string& image) const;
    // The server's own check value of the texts (in decimal), "" when it fails.
    std::string CheckValue(const std::vector<std::string>& texts) const;

    const std::string& address() const { return address_; }
    const std::string& state() const { return state_; }
    const std::string& keyFile() const { return keyFile_; }
    const std::string& sharedText() const { return sharedText_; }
    const std::string& puttyDir() const { return puttyDir_; }

private:
    std::string folder_;
    std::string address_;
    std::string state_;
    std::string keyFile_;
    std::string sharedText_;
    std::string puttyDir_;
    bool started_ = false;
    int holdsBefore_ = 0;  // HoldsStarted when the last hold was asked for
};

}  // namespace kv::testing
