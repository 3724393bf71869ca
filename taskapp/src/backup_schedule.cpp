#include "backup_schedule.h"

#include "local_time.h"
#include "schedule_fields.h"

namespace kvta {
namespace {

constexpr const char* kInvalidLine = "TASK_SCHED: Invalid BSI Config File";

int ToInt(long value) {
    // Out-of-range numbers only need to stay out of range.
    if (value > 100000)
        return 100000;
    if (value < -100000)
        return -100000;
    return static_cast<int>(value);
}

}  // namespace

BackupSchedule ParseBackupScheduleLine(const std::string& line, int64_t now) {
    BackupSchedule out;
    if (line.empty()) {
        out.log.emplace_back(kInvalidLine);
        return out;
    }
    const std::vector<std::string> fields = SplitFields(line);
    if (fields.size() != 6) {
        out.log.emplace_back(kInvalidLine);
        return out;
    }
    const int day = ToInt(ReadNumber(fields[0]));
    const int month = ToInt(ReadNumber(fields[1]));
    const int year = ToInt(ReadNumber(fields[2]));
    const int hour = ToInt(ReadNumber(fields[3]));
    const int minute = ToInt(ReadNumber(fields[4]));
    if (fields[5] == "OTB") {
        out.type = BackupType::OneTime;
    } else if (fields[5] == "CPB") {
        out.type = BackupType::Protection;
    } else {
        out.log.emplace_back(kInvalidLine);
        return out;
    }
    const auto when = LocalMoment(CivilDate{year, month, day}, hour, minute);
    if (!when) {
        out.log.emplace_back("TASK_SCHED: Invalid BSI Schedule Date Time");
        return out;
    }
    out.when = *when;
    if (out.when <= now) {
        out.log.emplace_back("TASK_SCHED: Invalid BSI Schedule Date Time - Schedule Lapsed");
        return out;
    }
    out.log.push_back("TASK_SCHED: Set BSI Schedule Date Time - " + FormatStamp(out.when));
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
    const FirstLine first = file.state == FileState::Present ? DecodeFirstLine(file.bytes)
                                                             : FirstLine{LineState::Unreadable, {}};
    if (first.state == LineState::Unreadable) {
        out.log = {"TASK_SCHED: Error Opening BSI Schedule Config File",
                   "TASK_SCHED: BSI EvtTimer Not Started"};
        return out;
    }
    std::vector<std::string> log{"TASK_SCHED: BSI Schedule Config File Found"};
    if (first.state == LineState::Line) {
        out = ParseBackupScheduleLine(first.text, now);
        log.insert(log.end(), out.log.begin(), out.log.end());
    }
    if (!out.valid) {
        log.emplace_back("TASK_SCHED: Invalid BSI Schedule Config File");
        log.emplace_back("TASK_SCHED: BSI EvtTimer Not Started");
    }
    out.log = std::move(log);
    return out;
}

bool BackupScheduleDue(int64_t when, int64_t now) {
    const int64_t minute = MinuteOf(now);
    return when <= minute && minute - when <= 60;
}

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
