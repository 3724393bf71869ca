/*
 * Builds the machine services for one machine folder from five pieces: a millisecond clock from
 * the machine's system time, a resolver from a service's program name to an executable Linux file,
 * the service processes' environment, a sender into the host's socket and a shut-down privilege
 * rule. Names with a separator are tried as paths. Bare names are searched in the configured
 * System folders, then PATH, each with and without .exe.
 */
#include "machine_setup.h"
#include "session_processes.h"

#include <stdlib.h>
#include <unistd.h>
#include <win32/machine.h>
#include <win32/windows.h>
#include <win32/wtext.h>

#include <vector>

extern char** environ;

namespace kv::winsim {

namespace {

// Milliseconds since 1970 on the machine clock.
uint64_t MachineClockMs() {
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    // The halves form the FILETIME count of 100-ns ticks; removing the offset to the Unix epoch
    // and dividing by 10000 gives milliseconds.
    uint64_t ticks = (static_cast<uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
    return (ticks - 116444736000000000ull) / 10000ull;
}

// The native path of an existing program file, "" when there is none.
std::string ExistingProgram(const std::u16string& path) {
    // "x.exe" also finds "x", and "x" also "x.exe".
    std::vector<std::u16string> variants{path};
    // Only ASCII A-Z is lowered: 'Svc.EXE' gives 'Svc.EXE' and 'Svc', while 'svc' gives 'svc' and
    // 'svc.exe'. A path under four characters always gets '.exe' added.
    std::u16string tail = path.size() >= 4 ? path.substr(path.size() - 4) : u"";
    for (char16_t& c : tail) {
        c = (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c + 32) : c;
    }
    variants.push_back(tail == u".exe" ? path.substr(0, path.size() - 4) : path + u".exe");
    for (const std::u16string& v : variants) {
        char native[4096];
        if (KvNativePath(v.c_str(), native, sizeof native) == 0 && access(native, X_OK) == 0) {
            return native;
        }
    }
    return "";
}

// Empty fields are dropped: 'a;;b;' gives a and b, and '' gives nothing.
std::vector<std::string> SplitList(const std::string& text, char separator) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find(separator, start);
        if (end == std::string::npos) {
            end = text.size();
        }
        if (end > start) {
            out.push_back(text.substr(start, end - start));
        }
        start = end + 1;
    }
    return out;
}

}  // namespace

std::string ResolveServiceProgram(const std::u16string& program) {
    if (program.find_first_of(u"\\/") != std::u16string::npos) {
        return ExistingProgram(program);
    }
    std::vector<std::string> folders;
    const char* root = KvMachineRoot();
    for (const std::string& f : SplitList(KvMachineSetting("Folders", "System"), ';')) {
        // Fields are never empty, so front() has a character; relative folders go under the
        // machine root when there is one.
        folders.push_back(f.front() == '/' || root == nullptr ? f : std::string(root) + "/" + f);
    }
    const char* path = getenv("PATH");
    // Without PATH, /usr/bin and /bin are searched.
    for (const std::string& f : SplitList(path != nullptr ? path : "/usr/bin:/bin", ':')) {
        folders.push_back(f);
    }
    for (const std::string& folder : folders) {
        std::string found = ExistingProgram(kv::ToUtf16(folder) + u"/" + program);
        if (!found.empty()) {
            return found;
        }
    }
    return "";
}

std::unique_ptr<kv::machine::MachineServices> MakeMachineServices(
    HostServer& host, const std::string& root,
    kv::machine::ShutdownRequests::Accepted shutdownAccepted) {
    kv::machine::MachineServicesOptions options;
    options.folder = root;
    options.clockMs = MachineClockMs;
    options.programResolver = ResolveServiceProgram;
    // Service processes get the host's environment, which ties them to this
    // machine (KV_MACHINE_ROOT), in session 0 of this run of the host.
    options.serviceEnvironment = ServiceEnvironment(environ, HostRunLogon());
    // Captures host by reference, so the host must outlive the machine services.
    options.send = [&host](uint64_t client, uint32_t kind, uint32_t request, uint32_t status,
                           std::vector<uint8_t> payload) {
        host.Send(client, kind, request, status, std::move(payload));
    };
    options.shutdownAccepted = std::move(shutdownAccepted);
    // machine.ini may withhold the shut-down privilege from user accounts.
    auto isAdministrator = options.policy.isAdministrator;
    options.policy.holdsShutdownPrivilege = [isAdministrator](uid_t uid) {
        return isAdministrator(uid) || KvUsersHoldShutdownPrivilege() != FALSE;
    };
    return std::make_unique<kv::machine::MachineServices>(std::move(options));
}

}  // namespace kv::winsim
