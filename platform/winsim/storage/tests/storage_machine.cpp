/*
 * Builds and runs a test machine for the storage stack. The constructor lays out a sparse disk
 * image with sfdisk and formats the chosen volumes with mkntfs. Start launches the winsim host and
 * waits until a snapshot connection succeeds; Stop, Crash and the destructor end the host. host_
 * holds the host's pid, or -1 when none runs, and Start, Stop and Crash each check it first, so
 * repeated calls return early. Run hands child programs to the TestMachine, and ExtractVolume
 * copies the first volume out of the image for host-side NTFS tools.
 */
#include "storage_machine.h"

#include <errno.h>
#include <kv/winsim_snapshot_client.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <sys/wait.h>
#include <time.h>

#include <vector>

extern char** environ;

namespace kv::storage::testing {

// Returns the command's exit code, or -1 when the shell was ended by a signal or could not run the
// command to an exit.
int Shell(const std::string& command) {
    int status = system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Gathers all of the command's standard output and returns an empty string when popen fails. The
// exit status is dropped, and standard error is only included when the command redirects it
// itself.
std::string ShellOutput(const std::string& command) {
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return out;
    }
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) {
        out.append(buffer, n);
    }
    pclose(pipe);
    return out;
}

StorageMachine::StorageMachine(int volumes, int formatted) {
    kv::testing::MachineOptions options;
    // The host is not started with the machine; Start launches it, so a test can stop, crash and
    // restart it around one disk image.
    options.startHost = false;
    options.extraIni = std::string("[Drivers]\nLowerFilters=") + KV_LOWER_MODULE +
                       "\nMinifilters=" + KV_FSFILTER_MODULE + "\n";
    machine_ = std::make_unique<kv::testing::TestMachine>(options);
    const std::string part = Root() + "/part.img";
    const uint64_t sectors = kVolumeBytes / 512;
    std::string table;
    // One sfdisk line per volume, each of type 7. With sectors = 16 MiB / 512 = 32768, volume 0
    // starts at sector 2048 (1 MiB, matching kVolumeOffset) and volume 1 starts at 34816.
    for (int i = 0; i < volumes; ++i) {
        table += "start=" + std::to_string(2048 + i * sectors) +
                 ", size=" + std::to_string(sectors) + ", type=7\n";
    }
    // The image size is given in KiB, with 1 MiB spare after the last volume. For two volumes:
    // 1048576/1024 + 2*32768 + 1024 = 34816 K.
    int rc = Shell("mkdir -p '" + Root() + "/disks' && truncate -s " +
                   std::to_string((kVolumeOffset + volumes * kVolumeBytes) / 1024 + 1024) + "K '" +
                   Image() + "' && printf '" + table + "' | sfdisk -q '" + Image() + "'");
    // A negative count means every volume is formatted. A smaller count leaves the later volumes
    // as zeros.
    formatted = formatted < 0 ? volumes : formatted;
    // Checking rc stops the loop at the first failed command, so one failure leaves every later
    // volume unformatted.
    for (int i = 0; i < formatted && rc == 0; ++i) {
        // The volume's first sector on the disk. For example, i = 1 gives 2048 + 32768 = 34816.
        uint64_t start = kVolumeOffset / 512 + i * sectors;
        // Each volume is formatted in a scratch file and then written into the image at its
        // sector. -p gives mkntfs the partition start for the boot sector's geometry. notrunc
        // keeps the rest of the image, and sparse leaves zero blocks as holes.
        rc = Shell("rm -f '" + part + "' && truncate -s " + std::to_string(kVolumeBytes) + " '" +
                   part + "' && mkntfs -F -Q -q -s 512 -c 4096 -p " + std::to_string(start) +
                   " -H 255 -S 63 -L Korvane '" + part + "' 2>/dev/null && dd if='" + part +
                   "' of='" + Image() + "' bs=512 seek=" + std::to_string(start) +
                   " conv=notrunc,sparse status=none && rm -f '" + part + "'");
    }
    // A failure is only reported here. The object is still built, so the test finds out when Start
    // or its children fail.
    if (rc != 0) {
        fprintf(stderr, "StorageMachine: the disk image could not be made\n");
    }
}

StorageMachine::~StorageMachine() {
    // The destructor always cuts the host off with SIGKILL. A test that needs a flushed, clean
    // image must call Stop first.
    Crash();
}

bool StorageMachine::Start() {
    if (host_ > 0) {
        return true;
    }
    // Removes a socket file left from an earlier run before the new host is launched.
    std::string socketPath = Root() + "/" + KV_WINSIM_SOCKET_NAME;
    unlink(socketPath.c_str());
    std::vector<std::string> argv{KV_WINSIM_PATH, "serve", Root()};
    std::vector<char*> raw;
    // raw points into argv's own strings, so argv must stay alive until posix_spawn has copied
    // them.
    for (std::string& a : argv) {
        raw.push_back(a.data());
    }
    raw.push_back(nullptr);
    if (posix_spawn(&host_, raw[0], nullptr, nullptr, raw.data(), environ) != 0) {
        host_ = -1;
        return false;
    }
    // Polls up to 4000 times with 5 ms pauses, about 20 seconds in all. It succeeds at the first
    // connection. If the host has already exited, it is reaped and Start fails. On a timeout Start
    // returns false but keeps host_, so Stop or Crash can still end the host.
    for (int i = 0; i < 4000; ++i) {
        kv::wire::SnapshotConnection probe;
        if (probe.Connect(Root())) {
            return true;
        }
        int status;
        if (waitpid(host_, &status, WNOHANG) == host_) {
            host_ = -1;
            return false;
        }
        timespec ts{0, 5000000};
        nanosleep(&ts, nullptr);
    }
    return false;
}

// Orderly shutdown by SIGTERM. Returns WaitChild's result for the host, or -1 when no host is
// running.
int StorageMachine::Stop() {
    if (host_ <= 0) {
        return -1;
    }
    kill(host_, SIGTERM);
    int status = kv::testing::WaitChild(host_);
    host_ = -1;
    return status;
}

// Power cut by SIGKILL, so the host gets no chance to flush. Its status is discarded.
void StorageMachine::Crash() {
    if (host_ <= 0) {
        return;
    }
    kill(host_, SIGKILL);
    kv::testing::WaitChild(host_);
    host_ = -1;
}

int StorageMachine::Run(const std::string& account, const std::string& child,
                        const std::vector<std::string>& args) {
    return machine_->RunAs(account, kv::testing::ChildArgv(child, args));
}

// Copies only the first volume: skip 2048 sectors, then count 32768. Each call replaces
// volume.img. The shell result is ignored, so the path is returned even if the copy failed.
std::string StorageMachine::ExtractVolume() const {
    std::string out = Root() + "/volume.img";
    Shell("rm -f '" + out + "' && dd if='" + Image() + "' of='" + out +
          "' bs=512 skip=" + std::to_string(kVolumeOffset / 512) +
          " count=" + std::to_string(kVolumeBytes / 512) + " conv=sparse status=none");
    return out;
}

}  // namespace kv::storage::testing
