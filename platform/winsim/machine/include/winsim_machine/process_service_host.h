// The SCM's host on Linux: a service's image path and a failure action's
// command are Windows command lines ("\"C:\\Program Files\\x.exe\" -r"),
// split by the Windows rules; the program is turned into a Linux path by the
// resolver the machine host gives (the machine's program folders) and started
// so that a missing program is reported at once. The processes run as the
// host does (LocalSystem is root); they get the environment the host gives
// (the variables that tie them to the machine), and they end with the host
// (a killed host is a power cut: no program of the machine runs on).
//
// The host calls Reap() when a child may have ended (SIGCHLD, or on its
// timer); ended service processes are reported to the SCM.
#pragma once

#include <sys/types.h>

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "service_manager.h"

namespace kv::machine {

// Splits a Windows command line into its arguments (quotes and the
// backslashes before them as the C run time reads them).
std::vector<std::u16string> SplitCommandLine(std::u16string_view commandLine);

class ProcessServiceHost : public ServiceHost {
public:
    // The Linux path of a program named on a command line; empty when there is none.
    using ProgramResolver = std::function<std::string(const std::u16string& program)>;
    using NoteSink = std::function<void(const std::u16string& line)>;

    ProcessServiceHost(ProgramResolver resolver, std::vector<std::string> environment,
                       NoteSink notes = {});
    void SetManager(ServiceManager* scm) { scm_ = scm; }
    // A host that reaps its children itself (by process descriptors) takes the
    // children here: `watch` gets each new child and calls `ended` with its
    // exit status once it has ended. Without a watcher, Reap() waits for them.
    using ChildWatcher = std::function<bool(pid_t pid, std::function<void(int status)> ended)>;
    void SetChildWatcher(ChildWatcher watch) { watch_ = std::move(watch); }

    uint32_t StartServiceProcess(const ServiceConfig& config, pid_t* pid) override;
    uint32_t RunCommand(const std::u16string& commandLine) override;
    void KillProcess(pid_t pid) override;
    void RequestReboot(const std::u16string& message) override;
    void Note(const std::u16string& line) override;

    // Collects ended children; reports ended service processes to the SCM.
    void Reap();
    // Service processes started and not yet seen to end.
    size_t Running() const { return services_.size(); }
    // Reboot requests of failure actions not yet taken by the host.
    std::vector<std::u16string> TakeRebootRequests();

private:
    uint32_t Spawn(std::u16string_view commandLine, pid_t* pid);
    void Watch(pid_t pid, bool service);
    void Ended(pid_t pid, int status);

    ProgramResolver resolver_;
    std::vector<std::string> environment_;
    NoteSink notes_;
    ServiceManager* scm_ = nullptr;
    ChildWatcher watch_;
    std::set<pid_t> services_;
    std::set<pid_t> commands_;
    std::vector<std::u16string> reboots_;
};

}  // namespace kv::machine
