// The machine's lifecycle records (lifecycle.log in the machine folder): each
// boot, each shut-down or log-off request with who asked and why, a program's
// veto that cancelled one, each session that ended by a log-off (with the
// request's reason), and the end of each orderly shut-down. While the machine
// runs, a marker file says so; an orderly shut-down removes it as its last
// step. A boot that finds the marker knows the machine went down without an
// orderly shut-down (a power cut) and records that: a power cut itself leaves
// no trace but the missing shut-down.
#pragma once

#include <stdint.h>
#include <sys/types.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "accounts.h"

namespace kv::machine {

enum class LifecycleKind {
    Boot,
    UnexpectedEnd,
    ShutdownRequest,
    LogoffRequest,
    OrderlyShutdown,
    Vetoed,    // account: the vetoing program's; flags, reason: the request's
    LoggedOff  // account: the session's; flags, reason: the request's
};

struct LifecycleRecord {
    LifecycleKind kind = LifecycleKind::Boot;
    int64_t time = 0;  // seconds since 1970 on the machine clock
    uid_t account = 0;
    std::string api;  // "ExitWindowsEx", "InitiateSystemShutdownExW", "host"
    uint32_t flags = 0;
    uint32_t reason = 0;
    bool reboot = false;
    uint32_t timeoutSeconds = 0;
    std::u16string message;
};

struct ShutdownRequest {
    enum Api { kExitWindows, kInitiateSystemShutdown } api = kExitWindows;
    uint32_t flags = 0;  // ExitWindowsEx's EWX_ flags
    uint32_t reason = 0;
    std::u16string machineName;  // InitiateSystemShutdownExW: empty for this machine
    std::u16string message;
    uint32_t timeoutSeconds = 0;
    bool forceAppsClosed = false;
    bool reboot = false;
    // Whether the caller enabled SE_SHUTDOWN_NAME in its token (its own
    // process state; whether the account holds the privilege is the host's
    // decision).
    bool privilegeEnabled = false;
};

// What the host does after an accepted request.
enum class ShutdownAction { None, LogOff, Shutdown, Reboot };

class LifecycleLog {
public:
    using ClockSeconds = std::function<int64_t()>;
    LifecycleLog(std::string machineFolder, ClockSeconds clock, AccountPolicy policy = {});

    // Records a boot; `previousEndedUnexpectedly` tells whether the last run
    // ended without an orderly shut-down.
    uint32_t RecordBoot(bool* previousEndedUnexpectedly);
    // Checks and records a request. ERROR_PRIVILEGE_NOT_HELD when the account
    // does not hold or has not enabled the shut-down privilege (a log-off needs
    // none); ERROR_INVALID_PARAMETER for another machine's name or unknown
    // flags; ERROR_SHUTDOWN_IN_PROGRESS after an accepted shut-down.
    uint32_t Request(uid_t caller, const ShutdownRequest& request, ShutdownAction* action);
    // A program's veto cancelled the request recorded before (`vetoer`: its
    // account); a cancelled shut-down lets the next request through.
    uint32_t RecordVeto(uid_t vetoer, const std::string& api, uint32_t flags, uint32_t reason,
                        bool logoff);
    // An account's session ended by a log-off asked with `flags` and `reason`.
    uint32_t RecordLoggedOff(uid_t account, const std::string& api, uint32_t flags,
                             uint32_t reason);
    // The last step of an orderly shut-down.
    uint32_t RecordOrderlyShutdown();
    // ERROR_EVENTLOG_FILE_CORRUPT for a damaged record before the last line.
    uint32_t Records(std::vector<LifecycleRecord>* records) const;
    bool ShutdownRequested() const { return shutdownRequested_; }

private:
    uint32_t Append(const LifecycleRecord& record);
    std::string LogPath() const { return folder_ + "/lifecycle.log"; }
    std::string MarkerPath() const { return folder_ + "/running"; }

    std::string folder_;
    ClockSeconds clock_;
    AccountPolicy policy_;
    mutable std::mutex mutex_;
    bool shutdownRequested_ = false;
};

const char* LifecycleKindName(LifecycleKind kind);

}  // namespace kv::machine
