// One instance of the backup-server stand-in (testbed/) for the end-to-end
// tests of the service: its own loopback address, sshd and raw port, a client
// account, its control file and what it stored.
#pragma once

#include <kvtest/shell_command.h>

#include <string>

namespace kvws::testing {

class RoadTestbed {
public:
    ~RoadTestbed() { Stop(); }
    // Starts the instance under folder; false (with a reason) when it cannot.
    bool Start(const std::string& folder, std::string& reason);
    void Stop();
    bool AddClient(const std::string& name, const std::string& password,
                   const std::string& clientId);
    // Replaces the control file (what the server is told to answer, fail or drop).
    void Control(const std::string& json) const;
    std::string CommandLog() const;
    // The stored image of a client, or "" when there is none.
    std::string ImagePath(const std::string& client, const std::string& image) const;

    const std::string& address() const { return address_; }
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
};

using kv::testing::JsonText;
using kv::testing::RunShell;
using kv::testing::ShellQuoted;

}  // namespace kvws::testing
