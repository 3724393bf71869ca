// One instance of the backup-server stand-in (testbed/) for the tests of a
// process: its own loopback address, sshd and raw port, a client account, and
// the installation's settings pointing at its key and shared text.
#pragma once

#include <kv/win_types.h>

#include <string>

namespace kvnettest {

class TestbedInstance {
public:
    // Starts the instance under folder; false (with a reason) when it cannot.
    bool Start(const std::string& folder, std::string& reason);
    void Stop();

    bool AddClient(const std::string& name, const std::string& password,
                   const std::string& clientId = "");
    // Replaces the control file (what the server is told to answer, fail or drop).
    void Control(const std::string& json);
    // The server's own check value of four texts.
    UINT32 ServerCheckValue(const std::string& a, const std::string& b, const std::string& c,
                            const std::string& d);
    std::string CommandLog() const;

    std::u16string address() const { return std::u16string(address_.begin(), address_.end()); }
    const std::string& state() const { return state_; }
    const std::string& keyFile() const { return keyFile_; }
    const std::string& sharedText() const { return sharedText_; }
    const std::string& puttyDir() const { return puttyDir_; }

private:
    std::string Run(const std::string& command, int* status = nullptr) const;

    std::string folder_;
    std::string address_;
    std::string state_;
    std::string keyFile_;
    std::string sharedText_;
    std::string puttyDir_;
    bool started_ = false;
};

}  // namespace kvnettest
