// One instance of the backup-server stand-in (testbed/) for the stream
// benchmark: its own loopback address, sshd and raw port, one client account,
// and the plink runs that carry the same bytes without the library.
#pragma once

#include <string>
#include <vector>

namespace kv::bench {

class TestbedPeer {
public:
    ~TestbedPeer() { Stop(); }
    // Starts the instance under folder; false (with a reason) when it cannot.
    bool Start(const std::string& folder, std::string& reason);
    void Stop();
    // A client account; clientId (if given) is the id it already holds.
    bool AddClient(const std::string& name, const std::string& password,
                   const std::string& clientId = "");
    // The server's record of the commands it handled (one JSON line each).
    std::string CommandLogPath() const { return state_ + "/commands.log"; }
    // The folder of a client's stored images.
    std::string ImageFolder(const std::string& client) const {
        return state_ + "/clients/" + client + "/images";
    }
    // The server's own check value of four texts.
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
};

// Runs plink with the given arguments, its input read from inputPath and its
// output thrown away (PUTTYDIR as the caller set it); returns its exit status.
int RunPlink(const std::vector<std::string>& args, const std::string& inputPath);

}  // namespace kv::bench
