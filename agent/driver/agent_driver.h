// The driver of the agent's driven build: a Unix socket (driver_protocol.h)
// served by a thread of its own; each request is answered on the GUI thread.
#pragma once

#include <kvStateDb.h>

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
    // At the program's end, before the application closes its database:
    // the connection `mainstate` opened is closed here unless the
    // application still holds it (the start-up check opened its own since).
    void CloseOwnDatabase(ZQSDB_DBHANDLE applicationDatabase);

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
    // The connection `mainstate` opened and gave the application.
    ZQSDB_DBHANDLE ownDatabase_ = nullptr;
};

}  // namespace kvagent::driver
