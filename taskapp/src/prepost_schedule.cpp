/*
 * Parses the pre/post schedule line and computes one once-a-minute tick without touching any file.
 * LoadPrePostConfig decodes the stored config, passes its first line to ParsePrePostLine and
 * gathers the lines to log. ReadStoredMoment turns the next-run file into seconds.
 * ComputePrePostTick combines the current minute, the config and that moment through a
 * PrePostCalendar to choose Wait, Fire or Lapse and the next moment to store. NextRunFileText and
 * NextRunLogLine format that moment for the file and the log, and callers act on the returned
 * values.
 */
#include "prepost_schedule.h"

#include "prepost_next.h"
#include "schedule_calendar.h"
#include "schedule_fields.h"
#include "schedule_text.h"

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

// Copies the four schedule fields in the order the calendar's time takes them: hour, minute,
// period, number.
kvschedule::PrePostTime TimeOf(const PrePostConfig& config) {
    return kvschedule::PrePostTime{config.hour, config.minute, config.period, config.number};
}

// The step after a due date, with the line of every monthly date clamped to
// the schedule's day.
std::optional<int64_t> NextMoment(const kvschedule::PrePostCalendar& calendar,
                                  const kvschedule::CivilDate& due, std::vector<std::string>& log) {
    // NextDate reports clamped moments through this vector. Each one becomes a Returned DateTime
    // line, and an empty entry gives an empty stamp.
    std::vector<std::optional<int64_t>> clamped;
    const kvschedule::CivilDate next = calendar.NextDate(due, clamped);
    for (const auto& moment : clamped) {
        log.push_back("TASK_SCHED: Returned DateTime - " +
                      (moment ? kvschedule::FormatStamp(*moment) : std::string()));
    }
    // At can give an empty moment, which then flows into tick.next and is written as "-1".
    return calendar.At(next);
}

}  // namespace

// An empty line is not split and yields no fields, so the runner's acceptance check rejects it.
PrePostConfig ParsePrePostLine(const std::string& line) {
    PrePostConfig out;
    const std::vector<std::string> fields =
        line.empty() ? std::vector<std::string>{} : kvschedule::SplitFields(line);
    if (!kvschedule::PrePostAcceptedByRunner(fields)) {
        out.log.emplace_back(kInvalidLine);
        return out;
    }
    // The fields are read by position: hour, minute, period, number.
    const long hour = kvschedule::ReadNumber(fields[0]);
    const long number = kvschedule::ReadNumber(fields[3]);
    out.hour = static_cast<int>(hour);
    // The minute is 30 only for the exact text "30"; any other accepted field, such as "00" or
    // "15", becomes 0.
    out.minute = fields[1] == "30" ? 30 : 0;
    out.period = fields[2];
    // A number outside -1000..1000 becomes 0; for example, "5000" gives 0.
    out.number = number < -1000 || number > 1000 ? 0 : static_cast<int>(number);
    out.log.push_back("TASK_SCHED: PrePost Schedule Config - " + line);
    out.valid = true;
    return out;
}

// There are three outcomes: the file is absent, the file cannot be read or decoded, or it was
// found. Only the last can give a valid config.
PrePostConfig LoadPrePostConfig(const StoredFile& file) {
    PrePostConfig out;
    if (file.state == FileState::Absent) {
        out.log = {"TASK_SCHED: No PrePost Config File Found",
                   "TASK_SCHED: PrePost EvtTimer Not Started"};
        return out;
    }
    // An Unreadable file skips decoding and is logged the same way as bytes that fail to decode.
    const auto text = file.state == FileState::Present ? kvschedule::DecodeAsRunnerReads(file.bytes)
                                                       : std::nullopt;
    if (!text) {
        out.log = {"TASK_SCHED: Error Opening PrePost Config File",
                   "TASK_SCHED: PrePost EvtTimer Not Started"};
        return out;
    }
    std::vector<std::string> log{"TASK_SCHED: PrePost Config File Found"};
    // When there is no first line, the parser is not run, and out stays invalid with an empty log.
    if (const auto first = kvschedule::FirstTextLine(*text)) {
        out = ParsePrePostLine(*first);
        log.insert(log.end(), out.log.begin(), out.log.end());
    }
    if (!out.valid) {
        log.emplace_back(kInvalidLine);
        log.emplace_back("TASK_SCHED: PrePost EvtTimer Not Started");
    }
    // Replaces the parser's own lines with the combined list, which begins with the Found line.
    out.log = std::move(log);
    return out;
}

// Reads a leading decimal number like a lenient parser: blanks are skipped, one sign is allowed,
// and digits are taken up to the first non-digit.
std::optional<int64_t> ReadStoredMoment(const StoredFile& file) {
    if (file.state != FileState::Present)
        return std::nullopt;
    const auto decoded = kvschedule::DecodeAsRunnerReads(file.bytes);
    if (!decoded)
        return std::nullopt;
    const std::string text = kvschedule::FirstTextLine(*decoded).value_or(std::string());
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
        // Stopping as soon as the value passes the limit keeps value * 10 far below the uint64_t
        // maximum.
        if (value > kLastStoredSeconds) {
            tooLarge = true;
            break;
        }
    }
    // Examples: "1312547400" gives 1312547400; "-5", "abc" and "99999999999999" all give 0.
    if (negative || tooLarge)
        return 0;
    return static_cast<int64_t>(value);
}

std::string NextRunFileText(std::optional<int64_t> moment) {
    // For example, an empty moment or -3 gives "-1\r\n", and 1312547400 gives "1312547400\r\n".
    if (!moment || *moment < 0)
        return "-1\r\n";
    return std::to_string(*moment) + "\r\n";
}

std::string NextRunLogLine(std::optional<int64_t> moment) {
    return "TASK_SCHED: NextRunPPSched - " +
           (moment ? kvschedule::FormatStamp(*moment) : std::string());
}

// The default tick is Wait with record false. It is returned unchanged for an invalid config, a
// period other than D, W or M, a current minute that SplitLocal rejects, or a stored moment that
// SplitLocal rejects.
PrePostTick ComputePrePostTick(int64_t now, const PrePostConfig& config,
                               const StoredFile& nextRunFile) {
    PrePostTick tick;
    const bool daily = config.period == "D";
    const bool weekly = config.period == "W";
    const bool monthly = config.period == "M";
    if (!config.valid || !(daily || weekly || monthly))
        return tick;

    // Both now and the stored moment pass through MinuteOf, so they are compared at the same
    // granularity.
    const int64_t nowMinute = kvschedule::MinuteOf(now);
    const auto nowParts = kvschedule::SplitLocal(nowMinute);
    if (!nowParts)
        return tick;
    const kvschedule::PrePostCalendar calendar(TimeOf(config), nowMinute, nowParts->date);

    kvschedule::CivilDate dueDate;
    std::optional<int64_t> due;
    const std::optional<int64_t> stored = ReadStoredMoment(nextRunFile);
    if (stored) {
        due = kvschedule::MinuteOf(*stored);
        const auto parts = kvschedule::SplitLocal(*due);
        if (!parts)
            return tick;
        dueDate = parts->date;
        if (weekly && parts->weekday != config.number) {
            // A stored moment off the schedule's weekday cannot come from this
            // schedule: count it lapsed and go on from the next right weekday.
            tick.action = PrePostAction::Lapse;
            tick.before.emplace_back(kLapsed);
            tick.record = true;
            tick.next = calendar.At(calendar.NextWeekday());
            return tick;
        }
    } else {
        dueDate = calendar.FirstDueDate();
        due = calendar.At(dueDate);
        // With no stored moment, a weekly schedule whose first due date falls on another weekday
        // waits and records nothing.
        if (weekly && kvschedule::Weekday(dueDate) != config.number)
            return tick;
    }

    // An empty due moment lapses; an equal one fires; a future one waits with nothing recorded;
    // one at most 60 behind fires; anything older lapses. For example, due 1000 with now 1060
    // fires, and with now 1061 it lapses.
    if (!due) {
        tick.action = PrePostAction::Lapse;
        tick.before.emplace_back(kLapsed);
    } else if (*due == nowMinute) {
        tick.action = PrePostAction::Fire;
        // Only the exact-minute case uses the monthly wording; a late firing logs kStarted for
        // every period.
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
    // The step is taken from the due date, not from today, so a lapsed stored moment advances one
    // schedule step from its own date.
    tick.next = NextMoment(calendar, dueDate, tick.after);
    return tick;
}

}  // namespace kvta
