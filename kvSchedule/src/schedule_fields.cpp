/*
 * Parses and writes the backup line of ScheduleCfg and the pre/post line of PPScheduleCfg.
 * SplitFields cuts a line at its colons. ReadNumber and ReadDigits turn fields into numbers by two
 * different rules. Each reader's check combines these as that reader does, so two readers can
 * judge one line differently. The writers format the fields with snprintf, and the file text adds
 * CR LF.
 */
#include "schedule_fields.h"

#include <cstdio>
#include <cstdlib>

#include "schedule_calendar.h"

namespace kvschedule {
namespace {

int ClampedInt(long value) {
    // Out-of-range numbers only need to stay out of range.
    if (value > 100000) {
        return 100000;
    }
    if (value < -100000) {
        return -100000;
    }
    return static_cast<int>(value);
}

bool PeriodNumberFits(const std::string& period, long number) {
    if (period == "D") {
        // D accepts only the number 0.
        return number == 0;
    }
    if (period == "W") {
        return number >= 1 && number <= 7;
    }
    if (period == "M") {
        return number >= 1 && number <= 31;
    }
    // Any other period letter passes unchecked.
    return true;
}

bool IsBackupType(const std::string& type) {
    return type == "OTB" || type == "CPB";
}

}  // namespace

std::vector<std::string> SplitFields(const std::string& line) {
    std::string body = line;
    // Trailing colons go first, so "07:30:D:0:" still splits into four fields, and "" or ":::"
    // gives none.
    while (!body.empty() && body.back() == ':') {
        body.pop_back();
    }
    std::vector<std::string> fields;
    if (body.empty()) {
        return fields;
    }
    size_t start = 0;
    for (;;) {
        const size_t colon = body.find(':', start);
        // At the last field the colon is npos, and substr with npos takes the rest. Example:
        // "a::b" gives "a", "" and "b".
        fields.push_back(body.substr(start, colon == std::string::npos ? colon : colon - start));
        if (colon == std::string::npos) {
            break;
        }
        start = colon + 1;
    }
    return fields;
}

long ReadNumber(const std::string& field) {
    return std::strtol(field.c_str(), nullptr, 10);
}

long ReadDigits(const std::string& field) {
    long value = 0;
    for (const char c : field) {
        // A sign, a blank or any other non-digit makes the whole field read 0. An empty field also
        // reads 0.
        if (c < '0' || c > '9') {
            return 0;
        }
        value = value * 10 + (c - '0');
        // Reading stops above 1000000 so that value*10 cannot overflow long. The value returned
        // still fails every range check.
        if (value > 1000000) {
            return value;
        }
    }
    return value;
}

std::optional<BackupScheduleFields> BackupScheduleAsAgentReads(const std::string& line) {
    const std::vector<std::string> fields = SplitFields(line);
    // Field order is day, month, year, hour, minute, type.
    if (fields.size() != 6 || !IsBackupType(fields[5])) {
        return std::nullopt;
    }
    const long day = ReadDigits(fields[0]);
    const long month = ReadDigits(fields[1]);
    const long year = ReadDigits(fields[2]);
    const long hour = ReadDigits(fields[3]);
    const long minute = ReadDigits(fields[4]);
    // Hour and minute cannot be negative here, because ReadDigits accepts no sign. The day is
    // checked against its month, so "29:02:2027:..." is rejected.
    if (month < 1 || month > 12 || year < 1 || year > 9999 || day < 1 ||
        day > DaysInMonth(static_cast<int>(year), static_cast<int>(month)) || hour > 23 ||
        minute > 59) {
        return std::nullopt;
    }
    return BackupScheduleFields{static_cast<int>(day),    static_cast<int>(month),
                                static_cast<int>(year),   static_cast<int>(hour),
                                static_cast<int>(minute), fields[5]};
}

std::optional<BackupScheduleFields> BackupScheduleAsRunnerReads(const std::string& line) {
    const std::vector<std::string> fields = SplitFields(line);
    if (fields.size() != 6 || !IsBackupType(fields[5])) {
        return std::nullopt;
    }
    // No range checks run here: a month of 13 is passed on as 13.
    return BackupScheduleFields{
        ClampedInt(ReadNumber(fields[0])), ClampedInt(ReadNumber(fields[1])),
        ClampedInt(ReadNumber(fields[2])), ClampedInt(ReadNumber(fields[3])),
        ClampedInt(ReadNumber(fields[4])), fields[5]};
}

std::string BackupScheduleLine(const BackupScheduleFields& fields) {
    char line[64];
    // %02d only sets a minimum width. Day 5 writes "05", while a year of 12345 keeps all five
    // digits.
    std::snprintf(line, sizeof line, "%02d:%02d:%04d:%02d:%02d:%s\r\n", fields.day, fields.month,
                  fields.year, fields.hour, fields.minute, fields.type.c_str());
    return line;
}

std::optional<PrePostFields> PrePostFieldsOf(const std::string& line) {
    const std::vector<std::string> fields = SplitFields(line);
    if (fields.size() != 4) {
        return std::nullopt;
    }
    // Minutes and period stay as text for the checks to compare.
    return PrePostFields{ReadNumber(fields[0]), fields[1], fields[2], ReadNumber(fields[3])};
}

bool PrePostAcceptedByAgent(const std::string& line) {
    const std::vector<std::string> fields = SplitFields(line);
    // A non-digit hour reads 0 and passes the limit of 24. Example: "x:00:D:0" is accepted.
    return fields.size() == 4 && ReadDigits(fields[0]) <= 24 &&
           (fields[1] == "00" || fields[1] == "30") &&
           PeriodNumberFits(fields[2], ReadDigits(fields[3]));
}

bool PrePostAcceptedByOptionsDialog(const std::vector<std::string>& fields) {
    if (fields.size() != 4) {
        return false;
    }
    const long hour = ReadNumber(fields[0]);
    // strtol reads " 7" and "7am" as 7, so both pass, while "-1" fails the lower bound.
    return hour >= 0 && hour <= 23 && (fields[1] == "00" || fields[1] == "30") &&
           PeriodNumberFits(fields[2], ReadNumber(fields[3]));
}

bool PrePostAcceptedByRunner(const std::vector<std::string>& fields) {
    // The runner delegates, so any change to the dialog's rule changes the runner's too.
    return PrePostAcceptedByOptionsDialog(fields);
}

std::string PrePostLine(int hour, int minute, PrePostPeriod period, int number) {
    char line[64];
    switch (period) {
        case PrePostPeriod::Daily:
            // Daily always writes 0 whatever number is passed, which meets the D-with-0 rule of
            // every check.
            std::snprintf(line, sizeof line, "%02d:%02d:D:0", hour, minute);
            break;
        case PrePostPeriod::Weekly:
            std::snprintf(line, sizeof line, "%02d:%02d:W:%d", hour, minute, number);
            break;
        case PrePostPeriod::Monthly:
            std::snprintf(line, sizeof line, "%02d:%02d:M:%d", hour, minute, number);
            break;
    }
    return line;
}

std::string PrePostFileText(const std::string& line) {
    // CR LF ends the line, as in the ScheduleCfg line.
    return line + "\r\n";
}

}  // namespace kvschedule
