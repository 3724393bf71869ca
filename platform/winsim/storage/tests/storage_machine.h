// A test machine with one disk (sfdisk, sparse) of one or more 16 MiB NTFS
// volumes (mkntfs; the first at 1 MiB, each next one right after) and the
// drivers installed, whose host the test starts, shuts down in order
// (SIGTERM) or cuts off (SIGKILL) itself.
#pragma once

#include <kvtest/test_machine.h>
#include <sys/types.h>

#include <memory>
#include <string>

namespace kv::storage::testing {

constexpr uint64_t kVolumeOffset = 1024 * 1024;
constexpr uint64_t kVolumeBytes = 16 * 1024 * 1024;

class StorageMachine {
public:
    // The first `formatted` volumes (all by default) get NTFS; the rest stay zeros.
    explicit StorageMachine(int volumes = 1, int formatted = -1);
    ~StorageMachine();
    const std::string& Root() const { return machine_->Root(); }
    std::string ProgramData() const { return machine_->ProgramData(); }
    std::string Image() const { return Root() + "/disks/disk0.img"; }
    kv::testing::TestMachine& Machine() { return *machine_; }

    bool Start();
    // Orderly shutdown: the host flushes, dismounts and shuts the stacks down.
    int Stop();
    // Power cut.
    void Crash();

    // Runs a child of the test executable inside the machine as an account.
    int Run(const std::string& account, const std::string& child,
            const std::vector<std::string>& args = {});
    // A copy of the volume's bytes (sparse) in the machine folder.
    std::string ExtractVolume() const;

private:
    std::unique_ptr<kv::testing::TestMachine> machine_;
    pid_t host_ = -1;
};

// Runs a shell command; its exit status.
int Shell(const std::string& command);
// The standard output of a shell command.
std::string ShellOutput(const std::string& command);

}  // namespace kv::storage::testing
