/*
 * Provides the test helpers shared by the machine tests: per-test temporary folders, shell
 * commands, disk image creation, and loading a folder's disks. TempFolder makes a unique directory
 * under TMPDIR and deletes it with everything in it when the test ends. MakeDosDiskImage and the
 * tests build images through RunShell. LoadDisks reads them back as a machine with no disk
 * settings would.
 */
#include "machine_folder.h"

#include <stdlib.h>
#include <sys/wait.h>
#include <winsim_machine/disk_set.h>
#include <winsim_machine/ini_file.h>

#include <filesystem>

namespace kv::machine::testing {

TempFolder::TempFolder() {
    const char* base = getenv("TMPDIR");
    // When TMPDIR is not set, /tmp is used. mkdtemp replaces the six X's with a unique suffix.
    std::string pattern = std::string(base != nullptr ? base : "/tmp") + "/kvmachine.XXXXXX";
    char* made = mkdtemp(pattern.data());
    // If mkdtemp fails, path_ stays empty, Join then yields paths under "/", and the destructor
    // removes nothing.
    path_ = made != nullptr ? made : "";
}

TempFolder::~TempFolder() {
    if (!path_.empty()) {
        std::error_code ignored;
        // The error_code overload keeps remove_all from throwing inside the destructor.
        std::filesystem::remove_all(path_, ignored);
    }
}

int RunShell(const std::string& commandLine) {
    int status = system(commandLine.c_str());
    // -1 covers both a shell that could not be run and a command ended by a signal; otherwise the
    // shell's own exit code is returned.
    if (status == -1 || !WIFEXITED(status)) {
        return -1;
    }
    return WEXITSTATUS(status);
}

std::string DiskImagePath(const TempFolder& folder) {
    return folder.Join("disks/disk.img");
}

int MakeDosDiskImage(const TempFolder& folder, const std::vector<std::string>& partitions) {
    std::string image = DiskImagePath(folder);
    // "\\n" puts a literal backslash-n into the string, and the shell's printf turns it into a
    // newline for sfdisk.
    std::string script = "label: dos\\n";
    for (const std::string& partition : partitions) {
        script += partition + "\\n";
    }
    return RunShell("mkdir -p '" + folder.Join("disks") + "' && truncate -s 8M '" + image +
                    "' && printf '" + script + "' | sfdisk '" + image + "' >/dev/null 2>&1");
}

uint32_t LoadDisks(const TempFolder& folder, DiskSet& disks) {
    IniFile ini;
    std::vector<std::string> problems;
    // An empty IniFile stands for a machine.ini with no disk settings. The loader's problem list
    // is dropped; only its result code is returned.
    return disks.Load(folder.Path(), ini, &problems);
}

}  // namespace kv::machine::testing
