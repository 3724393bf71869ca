// The driver of the agent's driven build: a Unix socket (driver_protocol.h)
// served by a thread of its own; each request is answered on the GUI thread.
#pragma once

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace kvagent::driver {

class DialogRecorder;

class AgentDriver {
public:
    explicit AgentDriver(DialogRecorder& recorder);
    ~AgentDriver();
    AgentDriver(const AgentDriver&) = delete;
    AgentDriver& operator=(const AgentDriver&) = delete;

    // Listens on the socket path; false when it cannot.
    bool Start(const std::string& socketPath);
    // Stops serving and waits for the thread.
    void Stop();

private:
    void Serve();
    void ServeClient(int fd);
    // Runs on the GUI thread: the answer's records, or an error.
    bool Answer(const std::vector<std::string>& request, std::vector<std::string>* records,
                std::string* error);

    DialogRecorder& recorder_;
    std::string path_;
    int listener_ = -1;
    int wakeRead_ = -1;
    int wakeWrite_ = -1;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

}  // namespace kvagent::driver
