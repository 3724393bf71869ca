/*
 * Keeps an append-only text log of machine lifecycle events in the machine folder, plus a marker
 * file that exists from boot until an orderly shutdown. RecordBoot treats a marker left over from
 * the last run as a sign that run never reached RecordOrderlyShutdown, logs that, and rewrites the
 * marker; RecordOrderlyShutdown logs and deletes it. Request checks shutdown and logoff calls and
 * uses shutdownRequested_ to allow one pending shutdown until a veto or the next boot clears it.
 * Every public method holds mutex_ and writes one line per record through Append, and Records
 * parses those lines back.
 */
#include <winsim_machine/lifecycle_log.h>

#include <fcntl.h>
#include <kv/win_errors.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
#include <win32/sysinfo.h>
#include <winsim_machine/machine_text.h>
#include <winsim_machine/store_file.h>

namespace kv::machine {

namespace {

// Any ExitWindowsEx flag bit outside this set makes Request fail with ERROR_INVALID_PARAMETER.
constexpr uint32_t kKnownExitFlags =
    EWX_SHUTDOWN | EWX_REBOOT | EWX_FORCE | EWX_POWEROFF | EWX_FORCEIFHUNG;

// The order must follow the LifecycleKind values: LifecycleKindName indexes this array by the
// enum, and Records casts the matched index back to the enum.
const char* const kKindNames[] = {"boot",           "unexpected-end",   "shutdown-request",
                                  "logoff-request", "orderly-shutdown", "vetoed",
                                  "logged-off"};
constexpr int kKindCount = static_cast<int>(sizeof kKindNames / sizeof kKindNames[0]);

// Decimal only; empty text or trailing characters fail, so "12x" is rejected. The copy supplies
// the terminator strtoll needs.
bool ParseField(std::string_view text, long long* value) {
    std::string copy(text);
    char* end = nullptr;
    *value = strtoll(copy.c_str(), &end, 10);
    return !copy.empty() && end != nullptr && *end == '\0';
}

}  // namespace

const char* LifecycleKindName(LifecycleKind kind) {
    return kKindNames[static_cast<int>(kind)];
}

LifecycleLog::LifecycleLog(std::string machineFolder, ClockSeconds clock, AccountPolicy policy)
    : folder_(std::move(machineFolder)), clock_(std::move(clock)), policy_(std::move(policy)) {}

uint32_t LifecycleLog::Append(const LifecycleRecord& r) {
    // Writes nine space-separated fields. An empty api is written as "-" and the message is
    // escaped, so no field is empty or holds a space except a trailing empty message: a boot
    // record reads "boot 100 0 host 0 0 0 0 ". Callers already hold mutex_.
    std::string line = std::string(LifecycleKindName(r.kind)) + ' ' + std::to_string(r.time) + ' ' +
                       std::to_string(r.account) + ' ' + (r.api.empty() ? "-" : r.api) + ' ' +
                       std::to_string(r.flags) + ' ' + std::to_string(r.reason) + ' ' +
                       (r.reboot ? "1" : "0") + ' ' + std::to_string(r.timeoutSeconds) + ' ' +
                       EscapeField(r.message);
    return AppendLineDurably(LogPath(), line);
}

uint32_t LifecycleLog::RecordBoot(bool* previousEndedUnexpectedly) {
    std::lock_guard<std::mutex> lock(mutex_);
    shutdownRequested_ = false;
    // The marker only exists between a boot and an orderly shutdown, so finding it here means the
    // previous run did not end in order.
    struct stat st {};
    *previousEndedUnexpectedly = ::stat(MarkerPath().c_str(), &st) == 0;
    int64_t now = clock_();
    if (*previousEndedUnexpectedly) {
        // Logged before the Boot record and with the same time, so the log shows the old run's end
        // before the new start.
        LifecycleRecord unexpected;
        unexpected.kind = LifecycleKind::UnexpectedEnd;
        unexpected.time = now;
        unexpected.api = "host";
        uint32_t error = Append(unexpected);
        if (error != ERROR_SUCCESS) {
            return error;
        }
    }
    LifecycleRecord boot;
    boot.kind = LifecycleKind::Boot;
    boot.time = now;
    boot.api = "host";
    uint32_t error = Append(boot);
    if (error != ERROR_SUCCESS) {
        return error;
    }
    // Rewritten atomically with the boot time; its presence is what the next RecordBoot checks.
    return ReplaceFileAtomically(MarkerPath(), std::to_string(now) + "\n");
}

uint32_t LifecycleLog::Request(uid_t caller, const ShutdownRequest& request,
                               ShutdownAction* action) {
    std::lock_guard<std::mutex> lock(mutex_);
    *action = ShutdownAction::None;
    LifecycleRecord record;
    record.time = clock_();
    record.account = caller;
    record.flags = request.flags;
    record.reason = request.reason;
    record.message = request.message;
    bool logoff = false;
    if (request.api == ShutdownRequest::kExitWindows) {
        record.api = "ExitWindowsEx";
        if ((request.flags & ~kKnownExitFlags) != 0) {
            return ERROR_INVALID_PARAMETER;
        }
        // A logoff is any request without a shutdown, reboot or poweroff bit: flags 0 or EWX_FORCE
        // alone both become a logoff request.
        logoff = (request.flags & (EWX_SHUTDOWN | EWX_REBOOT | EWX_POWEROFF)) == 0;
        record.reboot = (request.flags & EWX_REBOOT) != 0;
    } else {
        record.api = "InitiateSystemShutdownExW";
        // Only the local machine can be shut down this way; the flags are then rebuilt as
        // EWX_FORCE or 0 so the record looks like an ExitWindowsEx one.
        if (!request.machineName.empty()) {
            return ERROR_INVALID_PARAMETER;
        }
        record.reboot = request.reboot;
        record.timeoutSeconds = request.timeoutSeconds;
        record.flags = request.forceAppsClosed ? EWX_FORCE : 0;
    }
    // Logoffs need no privilege and are allowed while a shutdown is pending.
    if (!logoff) {
        // The caller must both hold the privilege under the account policy and have it enabled in
        // the request.
        if (!policy_.holdsShutdownPrivilege(caller) || !request.privilegeEnabled) {
            return ERROR_PRIVILEGE_NOT_HELD;
        }
        if (shutdownRequested_) {
            return ERROR_SHUTDOWN_IN_PROGRESS;
        }
    }
    record.kind = logoff ? LifecycleKind::LogoffRequest : LifecycleKind::ShutdownRequest;
    // If the log write fails, action stays None and no shutdown is marked pending.
    uint32_t error = Append(record);
    if (error != ERROR_SUCCESS) {
        return error;
    }
    if (logoff) {
        *action = ShutdownAction::LogOff;
    } else {
        shutdownRequested_ = true;
        *action = record.reboot ? ShutdownAction::Reboot : ShutdownAction::Shutdown;
    }
    return ERROR_SUCCESS;
}

uint32_t LifecycleLog::RecordVeto(uid_t vetoer, const std::string& api, uint32_t flags,
                                  uint32_t reason, bool logoff) {
    std::lock_guard<std::mutex> lock(mutex_);
    LifecycleRecord record;
    record.kind = LifecycleKind::Vetoed;
    record.time = clock_();
    record.account = vetoer;
    record.api = api;
    record.flags = flags;
    record.reason = reason;
    record.reboot = (flags & EWX_REBOOT) != 0;
    // A vetoed shutdown lets a new shutdown be requested; a vetoed logoff leaves any pending
    // shutdown as it is.
    if (!logoff) {
        shutdownRequested_ = false;
    }
    return Append(record);
}

uint32_t LifecycleLog::RecordLoggedOff(uid_t account, const std::string& api, uint32_t flags,
                                       uint32_t reason) {
    std::lock_guard<std::mutex> lock(mutex_);
    LifecycleRecord record;
    record.kind = LifecycleKind::LoggedOff;
    record.time = clock_();
    record.account = account;
    record.api = api;
    record.flags = flags;
    record.reason = reason;
    return Append(record);
}

uint32_t LifecycleLog::RecordOrderlyShutdown() {
    std::lock_guard<std::mutex> lock(mutex_);
    LifecycleRecord record;
    record.kind = LifecycleKind::OrderlyShutdown;
    record.time = clock_();
    record.api = "host";
    uint32_t error = Append(record);
    if (error != ERROR_SUCCESS) {
        return error;
    }
    // Deleting the marker is what tells the next RecordBoot this run ended in order; a failed
    // delete is reported even though the record was already written.
    if (::unlink(MarkerPath().c_str()) != 0) {
        return ERROR_CANTWRITE;
    }
    return ERROR_SUCCESS;
}

uint32_t LifecycleLog::Records(std::vector<LifecycleRecord>* records) const {
    std::lock_guard<std::mutex> lock(mutex_);
    records->clear();
    std::string text;
    uint32_t error = ReadWholeFile(LogPath(), &text);
    // No log file yet means no records, not an error.
    if (error == ERROR_FILE_NOT_FOUND) {
        return ERROR_SUCCESS;
    }
    if (error != ERROR_SUCCESS) {
        return error;
    }
    std::vector<std::string_view> lines = SplitText(text, '\n');
    lines.pop_back();  // an unfinished last line was never recorded
    for (std::string_view line : lines) {
        std::vector<std::string_view> f = SplitText(line, ' ');
        LifecycleRecord r;
        long long n[6];
        int kind = -1;
        // An unknown first field leaves kind at -1, which fails the check below.
        for (int k = 0; k < kKindCount; ++k) {
            if (f[0] == kKindNames[k]) {
                kind = k;
            }
        }
        // Fields 1, 2 and 4 to 7 are numbers, 3 is the api and 8 the escaped message; one bad line
        // discards every record read so far.
        bool ok = f.size() == 9 && kind >= 0 && ParseField(f[1], &n[0]) &&
                  ParseField(f[2], &n[1]) && ParseField(f[4], &n[2]) && ParseField(f[5], &n[3]) &&
                  ParseField(f[6], &n[4]) && ParseField(f[7], &n[5]) &&
                  UnescapeField(f[8], &r.message);
        if (!ok) {
            records->clear();
            return ERROR_EVENTLOG_FILE_CORRUPT;
        }
        r.kind = static_cast<LifecycleKind>(kind);
        r.time = n[0];
        r.account = static_cast<uid_t>(n[1]);
        // Undoes the "-" that Append writes for an empty api.
        r.api = f[3] == "-" ? "" : std::string(f[3]);
        r.flags = static_cast<uint32_t>(n[2]);
        r.reason = static_cast<uint32_t>(n[3]);
        r.reboot = n[4] != 0;
        r.timeoutSeconds = static_cast<uint32_t>(n[5]);
        records->push_back(std::move(r));
    }
    return ERROR_SUCCESS;
}

}  // namespace kv::machine
