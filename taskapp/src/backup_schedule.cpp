/*
 * Turns the stored backup schedule file into a BackupSchedule by checking, in turn, the file's
 * state, its decoding, its first text line, the line's fields and the local date. Each stage adds
 * its own log lines, and the load stops at the first failure. A schedule is valid only when its
 * local minute lies after now. The due check and the two type-to-text lookups serve the runner
 * when the timer ticks.
 */
#include "backup_schedule.h"

#include "schedule_calendar.h"
#include "schedule_fields.h"
#include "schedule_text.h"

namespace kvta {
namespace {

constexpr const char* kInvalidLine = "TASK_SCHED: Invalid BSI Config File";

}  // namespace

// Every failure returns with valid false and a single log line explaining it.
BackupSchedule ParseBackupScheduleLine(const std::string& line, int64_t now) {
    BackupSchedule out;
    if (line.empty()) {
        out.log.emplace_back(kInvalidLine);
        return out;
    }
    const auto fields = kvschedule::BackupScheduleAsRunnerReads(line);
    if (!fields) {
        out.log.emplace_back(kInvalidLine);
        return out;
    }
    // Once the fields parse, any type text other than "OTB" is taken as a protection backup.
    out.type = fields->type == "OTB" ? BackupType::OneTime : BackupType::Protection;
    const auto when =
        kvschedule::LocalMoment(kvschedule::CivilDate{fields->year, fields->month, fields->day},
                                fields->hour, fields->minute);
    if (!when) {
        out.log.emplace_back("TASK_SCHED: Invalid BSI Schedule Date Time");
        return out;
    }
    out.when = *when;
    // A schedule at exactly now counts as lapsed: with when 1000 and now 1000, the schedule is
    // refused.
    if (out.when <= now) {
        out.log.emplace_back("TASK_SCHED: Invalid BSI Schedule Date Time - Schedule Lapsed");
        return out;
    }
    out.log.push_back("TASK_SCHED: Set BSI Schedule Date Time - " +
                      kvschedule::FormatStamp(out.when));
    out.valid = true;
    return out;
}

BackupSchedule LoadBackupSchedule(const StoredFile& file, int64_t now) {
    BackupSchedule out;
    if (file.state == FileState::Absent) {
        out.log = {"TASK_SCHED: No BSI Schedule Config File Found",
                   "TASK_SCHED: BSI EvtTimer Not Started"};
        return out;
    }
    // Any state other than Present or Absent, or bytes that do not decode, is reported as an
    // opening error.
    const auto text = file.state == FileState::Present ? kvschedule::DecodeAsRunnerReads(file.bytes)
                                                       : std::nullopt;
    if (!text) {
        out.log = {"TASK_SCHED: Error Opening BSI Schedule Config File",
                   "TASK_SCHED: BSI EvtTimer Not Started"};
        return out;
    }
    std::vector<std::string> log{"TASK_SCHED: BSI Schedule Config File Found"};
    // Only the first text line counts. When there is no line at all, out stays invalid and adds no
    // lines of its own, so only the invalid-file lines follow.
    if (const auto first = kvschedule::FirstTextLine(*text)) {
        out = ParseBackupScheduleLine(*first, now);
        log.insert(log.end(), out.log.begin(), out.log.end());
    }
    if (!out.valid) {
        log.emplace_back("TASK_SCHED: Invalid BSI Schedule Config File");
        log.emplace_back("TASK_SCHED: BSI EvtTimer Not Started");
    }
    // The full log, starting with the "Found" line, replaces the line parser's own log.
    out.log = std::move(log);
    return out;
}

bool BackupScheduleDue(int64_t when, int64_t now) {
    const int64_t minute = kvschedule::MinuteOf(now);
    // For a schedule at 600: a minute of 600 is due, 660 is due since the gap is exactly 60, and
    // 720 is not due.
    return when <= minute && minute - when <= 60;
}

// The mode after "-s": bstat for one-time, bprot for protection, and null for None.
const char* BackupModeArgument(BackupType type) {
    switch (type) {
        case BackupType::OneTime:
            return "bstat";
        case BackupType::Protection:
            return "bprot";
        default:
            return nullptr;
    }
}

// The failure line names the mode that failed to start.
const char* BackupStartFailedLine(BackupType type) {
    switch (type) {
        case BackupType::OneTime:
            return "TASK_SCHED: kvWinServ bstat Failed";
        case BackupType::Protection:
            return "TASK_SCHED: kvWinServ bprot Failed";
        default:
            return "TASK_SCHED: Invalid Unknown Backup Type";
    }
}

}  // namespace kvta
