// winsim: the machine host. A machine is a folder (machine.ini, ProgramData,
// the host's socket); `serve` runs the host for it and `exec` runs a program
// inside it as one of its accounts.
#include <errno.h>
#include <grp.h>
#include <kv/winsim_protocol.h>
#include <pwd.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>
#include <win32/machine.h>

#include <string>

#include "facilities.h"
#include "host_server.h"

namespace {

const char kUsage[] =
    "usage: winsim serve MACHINE_FOLDER\n"
    "       winsim exec MACHINE_FOLDER ACCOUNT PROGRAM [ARGUMENT...]\n"
    "\n"
    "serve  runs the machine host for the machine in MACHINE_FOLDER in the\n"
    "       foreground: starts the machine clock afresh and serves the machine's\n"
    "       socket (named events and mutexes) until SIGTERM or SIGINT.\n"
    "exec   runs PROGRAM inside the machine as ACCOUNT (\"LocalSystem\" is root;\n"
    "       other accounts are the Linux users named in machine.ini [Accounts]),\n"
    "       with KV_MACHINE_ROOT set; the exit status is the program's.\n";

kv::winsim::HostServer* g_host = nullptr;

void OnStopSignal(int) {
    if (g_host != nullptr) {
        g_host->Stop();
    }
}

std::string Absolute(const char* path) {
    char resolved[4096];
    if (realpath(path, resolved) == nullptr) {
        return "";
    }
    return resolved;
}

int Serve(const char* folder) {
    std::string root = Absolute(folder);
    if (root.empty()) {
        fprintf(stderr, "winsim: no machine folder %s: %s\n", folder, strerror(errno));
        return 2;
    }
    setenv(KV_MACHINE_ROOT_ENV, root.c_str(), 1);
    if (KvMachineStartClock(root.c_str()) != 0) {
        fprintf(stderr, "winsim: cannot start the machine clock in %s\n", root.c_str());
        return 2;
    }
    kv::winsim::HostServer host;
    kv::winsim::Facilities facilities(host, root);
    if (!facilities.Ok()) {
        return 2;
    }
    if (!host.Listen(root)) {
        fprintf(stderr, "winsim: cannot listen on %s/%s: %s\n", root.c_str(), KV_WINSIM_SOCKET_NAME,
                strerror(errno));
        return 2;
    }
    g_host = &host;
    struct sigaction sa {};
    sa.sa_handler = OnStopSignal;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    int rc = host.Run();
    g_host = nullptr;
    return rc;
}

int Exec(const char* folder, const char* account, char** argv) {
    std::string root = Absolute(folder);
    if (root.empty()) {
        fprintf(stderr, "winsim: no machine folder %s\n", folder);
        return 2;
    }
    setenv(KV_MACHINE_ROOT_ENV, root.c_str(), 1);
    char user[256];
    if (KvMachineAccountUser(account, user, sizeof(user)) != 0) {
        fprintf(stderr, "winsim: the machine has no account %s\n", account);
        return 2;
    }
    passwd* pw = getpwnam(user);
    if (pw == nullptr) {
        fprintf(stderr, "winsim: no Linux user %s for account %s\n", user, account);
        return 2;
    }
    if (pw->pw_uid != getuid()) {
        if (initgroups(pw->pw_name, pw->pw_gid) != 0 || setgid(pw->pw_gid) != 0 ||
            setuid(pw->pw_uid) != 0) {
            fprintf(stderr, "winsim: cannot become %s: %s\n", user, strerror(errno));
            return 2;
        }
    }
    setenv("HOME", pw->pw_dir, 1);
    setenv("USER", pw->pw_name, 1);
    setenv("LOGNAME", pw->pw_name, 1);
    execvp(argv[0], argv);
    fprintf(stderr, "winsim: cannot run %s: %s\n", argv[0], strerror(errno));
    return 127;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 3 && strcmp(argv[1], "serve") == 0) {
        return Serve(argv[2]);
    }
    if (argc >= 5 && strcmp(argv[1], "exec") == 0) {
        return Exec(argv[2], argv[3], argv + 4);
    }
    bool help = argc >= 2 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0);
    fputs(kUsage, help ? stdout : stderr);
    return help ? 0 : 2;
}
