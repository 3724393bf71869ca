#include "prepost_schedule.h"

#include "local_time.h"
#include "schedule_fields.h"

#include <cctype>

namespace kvta {
namespace {

constexpr const char* kInvalidLine = "TASK_SCHED: Invalid PrePost Config File";
constexpr const char* kStarted = "TASK_SCHED: PrePost EvtTimer - PrePost Scheduled Task Started";
constexpr const char* kMonthlyStarted =
    "TASK_SCHED: PrePost EvtTimer - PrePost Schedule Task Started";
constexpr const char* kLapsed = "TASK_SCHED: PrePost EvtTimer - PrePost Schedule Lapsed";

// The largest stored value taken as a moment: the end of year 9999.
constexpr uint64_t kLastStoredSeconds = 253402300799ULL;

CivilDate ClampDay(CivilDate date, int n) {
    const int last = DaysInMonth(date.year, date.month);
    date.day = n <= last ? n : last;
    return date;
}

// Works on local dates at the schedule's time of day, so every step lands on
// H:MM again whatever daylight saving did to an earlier moment.
class Stepper {
public:
    Stepper(const PrePostConfig& config, int64_t nowMinute, CivilDate today,
            std::vector<std::string>& log)
        : config_(config), nowMinute_(nowMinute), today_(today), log_(log) {}

    std::optional<int64_t> At(const CivilDate& date) const {
        return LocalMoment(date, config_.hour, config_.minute);
    }
    bool Earlier(const CivilDate& date) const {
        const auto m = At(date);
        return m && *m < nowMinute_;
    }
    CivilDate Clamp(const CivilDate& date) {
        const CivilDate out = ClampDay(date, config_.number);
        const auto m = At(out);
        log_.push_back("TASK_SCHED: Returned DateTime - " + (m ? FormatStamp(*m) : std::string()));
        return out;
    }

    CivilDate Advance(const CivilDate& due) {
        if (config_.period == "D") {
            CivilDate date = AddDays(due, 1);
            if (Earlier(date)) {
                date = today_;
                while (Earlier(date))
                    date = AddDays(date, 1);
            }
            return date;
        }
        if (config_.period == "W") {
            CivilDate date = AddDays(due, 7);
            const int64_t behind = DaysBetween(date, today_);
            if (behind > 7)
                date = AddDays(date, behind / 7 * 7);
            while (Earlier(date))
                date = AddDays(date, 7);
            return date;
        }
        CivilDate date = Clamp(AddMonths(due, 1));
        if (Earlier(date)) {
            date = Clamp(today_);
            while (Earlier(date))
                date = Clamp(AddMonths(date, 1));
        }
        return date;
    }

    // The first weekday N at H:MM not before now.
    CivilDate NextWeekday() const {
        CivilDate date = AddDays(today_, (config_.number - Weekday(today_) + 7) % 7);
        if (Earlier(date))
            date = AddDays(date, 7);
        return date;
    }

private:
    const PrePostConfig& config_;
    int64_t nowMinute_;
    CivilDate today_;
    std::vector<std::string>& log_;
};

}  // namespace

PrePostConfig ParsePrePostLine(const std::string& line) {
    PrePostConfig out;
    const std::vector<std::string> fields =
        line.empty() ? std::vector<std::string>{} : SplitFields(line);
    if (fields.size() != 4) {
        out.log.emplace_back(kInvalidLine);
        return out;
    }
    const long hour = ReadNumber(fields[0]);
    const long number = ReadNumber(fields[3]);
    const std::string& period = fields[2];
    const bool refused = hour < 0 || hour > 23 || (fields[1] != "00" && fields[1] != "30") ||
                         (period == "D" && number != 0) ||
                         (period == "W" && (number < 1 || number > 7)) ||
                         (period == "M" && (number < 1 || number > 31));
    if (refused) {
        out.log.emplace_back(kInvalidLine);
        return out;
    }
    out.hour = static_cast<int>(hour);
    out.minute = fields[1] == "30" ? 30 : 0;
    out.period = period;
    out.number = number < -1000 || number > 1000 ? 0 : static_cast<int>(number);
    out.log.push_back("TASK_SCHED: PrePost Schedule Config - " + line);
    out.valid = true;
    return out;
}

PrePostConfig LoadPrePostConfig(const StoredFile& file) {
    PrePostConfig out;
    if (file.state == FileState::Absent) {
        out.log = {"TASK_SCHED: No PrePost Config File Found",
                   "TASK_SCHED: PrePost EvtTimer Not Started"};
        return out;
    }
    const FirstLine first = file.state == FileState::Present ? DecodeFirstLine(file.bytes)
                                                             : FirstLine{LineState::Unreadable, {}};
    if (first.state == LineState::Unreadable) {
        out.log = {"TASK_SCHED: Error Opening PrePost Config File",
                   "TASK_SCHED: PrePost EvtTimer Not Started"};
        return out;
    }
    std::vector<std::string> log{"TASK_SCHED: PrePost Config File Found"};
    if (first.state == LineState::Line) {
        out = ParsePrePostLine(first.text);
        log.insert(log.end(), out.log.begin(), out.log.end());
    }
    if (!out.valid) {
        log.emplace_back(kInvalidLine);
        log.emplace_back("TASK_SCHED: PrePost EvtTimer Not Started");
    }
    out.log = std::move(log);
    return out;
}

std::optional<int64_t> ReadStoredMoment(const StoredFile& file) {
    if (file.state != FileState::Present)
        return std::nullopt;
    const FirstLine first = DecodeFirstLine(file.bytes);
    if (first.state == LineState::Unreadable)
        return std::nullopt;
    const std::string& text = first.text;
    size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i])))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-'))
        negative = text[i++] == '-';
    uint64_t value = 0;
    bool tooLarge = false;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        value = value * 10 + static_cast<uint64_t>(text[i] - '0');
        if (value > kLastStoredSeconds) {
            tooLarge = true;
            break;
        }
    }
    if (negative || tooLarge)
        return 0;
    return static_cast<int64_t>(value);
}

std::string NextRunFileText(std::optional<int64_t> moment) {
    if (!moment || *moment < 0)
        return "-1\r\n";
    return std::to_string(*moment) + "\r\n";
}

std::string NextRunLogLine(std::optional<int64_t> moment) {
    return "TASK_SCHED: NextRunPPSched - " + (moment ? FormatStamp(*moment) : std::string());
}

PrePostTick ComputePrePostTick(int64_t now, const PrePostConfig& config,
                               const StoredFile& nextRunFile) {
    PrePostTick tick;
    const bool daily = config.period == "D";
    const bool weekly = config.period == "W";
    const bool monthly = config.period == "M";
    if (!config.valid || !(daily || weekly || monthly))
        return tick;

    const int64_t nowMinute = MinuteOf(now);
    const auto nowParts = SplitLocal(nowMinute);
    if (!nowParts)
        return tick;
    const CivilDate today = nowParts->date;
    Stepper stepper(config, nowMinute, today, tick.after);

    CivilDate dueDate;
    std::optional<int64_t> due;
    const std::optional<int64_t> stored = ReadStoredMoment(nextRunFile);
    if (stored) {
        due = MinuteOf(*stored);
        const auto parts = SplitLocal(*due);
        if (!parts)
            return tick;
        dueDate = parts->date;
        if (weekly && parts->weekday != config.number) {
            // A stored moment off the schedule's weekday cannot come from this
            // schedule: count it lapsed and go on from the next right weekday.
            tick.action = PrePostAction::Lapse;
            tick.before.emplace_back(kLapsed);
            tick.record = true;
            tick.next = stepper.At(stepper.NextWeekday());
            return tick;
        }
    } else {
        dueDate = monthly ? ClampDay(today, config.number) : today;
        due = stepper.At(dueDate);
        if (weekly && Weekday(dueDate) != config.number)
            return tick;
    }

    if (!due) {
        tick.action = PrePostAction::Lapse;
        tick.before.emplace_back(kLapsed);
    } else if (*due == nowMinute) {
        tick.action = PrePostAction::Fire;
        tick.before.emplace_back(monthly ? kMonthlyStarted : kStarted);
    } else if (*due > nowMinute) {
        return tick;
    } else if (nowMinute - *due <= 60) {
        tick.action = PrePostAction::Fire;
        tick.before.emplace_back(kStarted);
    } else {
        tick.action = PrePostAction::Lapse;
        tick.before.emplace_back(kLapsed);
    }
    tick.record = true;
    tick.next = stepper.At(stepper.Advance(dueDate));
    return tick;
}

}  // namespace kvta
