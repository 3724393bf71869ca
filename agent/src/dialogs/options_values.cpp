/*
 * Converts between the option row's stored values and the dialog's list positions, and between a
 * pre/post schedule line and its selections. Each option has a fixed table whose order matches its
 * choice, slider or radio box. Storing indexes the table by position; loading searches the table
 * for the stored value and falls back to a default position when it is absent. The item lists are
 * built once as function statics. Pre/post lines are split, checked and rebuilt through the
 * kvschedule helpers, with text converted between wxString and std::string at each call.
 */
#include "options_values.h"

#include <array>

#include "schedule_fields.h"
#include "text_lines.h"

namespace kvagent {
namespace {

// Parallel to SyncIntervalItems: position i shows and stores kSyncMinutes[i] minutes.
constexpr std::array<UINT32, 7> kSyncMinutes = {2, 5, 10, 15, 20, 30, 60};
// Slider position 0 stores the longest delay, 50, and position 4 stores none.
constexpr std::array<UINT32, 5> kSyncDelays = {50, 38, 25, 13, 0};  // by slider position
// Radio position 0 stores 0, position 1 stores -1 and position 2 stores 9. Loading maps 0 and 9
// back to their positions and any other value to position 1.
constexpr std::array<INT32, 3> kCompressLevels = {0, -1, 9};
constexpr std::array<UINT32, 4> kMapSaveSeconds = {30, 60, 90, 120};

// The range is inclusive: 0 to 23 with "%02d" gives "00" to "23".
std::vector<wxString> NumberItems(int first, int last, const char* format) {
    std::vector<wxString> items;
    for (int n = first; n <= last; ++n) {
        items.push_back(wxString::Format(format, n));
    }
    return items;
}

// A linear search that returns otherwise when the value is absent, so unknown stored values land
// on a default position.
template <typename T, size_t N>
int IndexOf(const std::array<T, N>& values, T value, int otherwise) {
    for (size_t i = 0; i < N; ++i) {
        if (values[i] == value) {
            return static_cast<int>(i);
        }
    }
    return otherwise;
}

int IndexOfText(const std::vector<wxString>& items, const wxString& text, int otherwise) {
    for (size_t i = 0; i < items.size(); ++i) {
        if (items[i] == text) {
            return static_cast<int>(i);
        }
    }
    return otherwise;
}

// As strtol reads it: leading blanks and a sign, digits up to the first
// other character, 0 when there are none.
long LeadingNumber(const wxString& field) {
    return kvschedule::ReadNumber(ScheduleLineText(field));
}

// A position outside the table, e.g. -1, gives the fallback instead of reading past the array.
template <typename T, size_t N>
T ValueAt(const std::array<T, N>& values, int index, T otherwise) {
    return index >= 0 && static_cast<size_t>(index) < N ? values[static_cast<size_t>(index)]
                                                        : otherwise;
}

}  // namespace

OptionSelections SelectionsFromStored(const DbConfigRow& row, const WCHAR* vssMode) {
    OptionSelections selections;
    // Values missing from their table take defaults: syncint 7 gives position 2 (10 minutes),
    // syncdelay 40 gives 4, and mapsaveint 45 gives 1 (60 seconds).
    selections.syncInterval = IndexOf(kSyncMinutes, row.syncint, 2);
    selections.performance = IndexOf(kSyncDelays, row.syncdelay, 4);
    selections.compression = row.compress == 0 ? 0 : row.compress == 9 ? 2 : 1;
    selections.encryption = row.crypt == 1;
    selections.mapSave = IndexOf(kMapSaveSeconds, row.mapsaveint, 1);
    selections.backupMode = 0;
    // Only a single digit from 0 to 2 is accepted; null, "3" or "10" leave mode 0.
    if (vssMode != nullptr && vssMode[0] >= u'0' && vssMode[0] <= u'2' && vssMode[1] == 0) {
        selections.backupMode = vssMode[0] - u'0';
    }
    return selections;
}

void StoreSelections(const OptionSelections& selections, DbConfigRow& row) {
    // The fallbacks match the load defaults: 10 minutes, no delay, level -1 and 60 seconds.
    row.syncint = ValueAt(kSyncMinutes, selections.syncInterval, 10u);
    row.syncdelay = ValueAt(kSyncDelays, selections.performance, 0u);
    row.compress = ValueAt(kCompressLevels, selections.compression, -1);
    row.crypt = selections.encryption ? 1 : 0;
    row.mapsaveint = ValueAt(kMapSaveSeconds, selections.mapSave, 60u);
}

OptionSelections DefaultSelections() {
    OptionSelections selections;
    // Starts from a default-constructed OptionSelections and only turns encryption on.
    selections.encryption = true;
    return selections;
}

const std::vector<wxString>& SyncIntervalItems() {
    static const std::vector<wxString> items = {"2", "5", "10", "15", "20", "30", "60"};
    return items;
}

const std::vector<wxString>& MapSaveItems() {
    static const std::vector<wxString> items = {"30", "60", "90", "120"};
    return items;
}

const std::vector<wxString>& HourItems() {
    static const std::vector<wxString> items = NumberItems(0, 23, "%02d");
    return items;
}

const std::vector<wxString>& MinuteItems() {
    static const std::vector<wxString> items = {":00", ":30"};
    return items;
}

const std::vector<wxString>& WeekdayItems() {
    static const std::vector<wxString> items = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
    return items;
}

const std::vector<wxString>& MonthDayItems() {
    static const std::vector<wxString> items = NumberItems(1, 31, "%d");
    return items;
}

std::vector<wxString> SplitPrePostLine(const wxString& line) {
    std::vector<wxString> fields;
    for (const std::string& field : kvschedule::SplitFields(ScheduleLineText(line))) {
        fields.push_back(ScheduleLineFromText(field));
    }
    return fields;
}

bool PrePostFieldsValid(const std::vector<wxString>& fields) {
    std::vector<std::string> texts;
    for (const wxString& field : fields) {
        texts.push_back(ScheduleLineText(field));
    }
    return kvschedule::PrePostAcceptedByOptionsDialog(texts);
}

PrePostSelections SelectionsFromFields(const std::vector<wxString>& fields,
                                       const PrePostSelections& built) {
    PrePostSelections selections = built;
    // Any field count other than four returns the built selections unchanged.
    if (fields.size() != 4) {
        return selections;
    }
    // The hour text must match an item exactly, so "7" rather than "07" keeps the built hour.
    selections.hour = IndexOfText(HourItems(), fields[0], built.hour);
    // Any minute text other than "00" selects ":30".
    selections.minute = fields[1] == "00" ? 0 : 1;
    if (fields[2] == "D") {
        selections.period = PrePostPeriod::Daily;
    } else if (fields[2] == "W") {
        // Weekdays are numbered 1 to 7 for Mon to Sun, e.g. "3" selects index 2, Wed. A number
        // outside that range keeps the built weekday, but the period still becomes weekly.
        const long day = LeadingNumber(fields[3]);
        selections.period = PrePostPeriod::Weekly;
        if (day >= 1 && day <= 7) {
            selections.weekday = static_cast<int>(day - 1);
        }
    } else if (fields[2] == "M") {
        selections.period = PrePostPeriod::Monthly;
        selections.monthDay = IndexOfText(MonthDayItems(), fields[3], built.monthDay);
    }
    return selections;
}

wxString PrePostLine(const PrePostSelections& selections) {
    // An index outside its list stands for the list's first item.
    auto index = [](int value, size_t count) {
        return value >= 0 && static_cast<size_t>(value) < count ? value : 0;
    };
    const int hour = index(selections.hour, HourItems().size());
    // The minute position becomes minutes: position 1 gives 30.
    const int minute = index(selections.minute, MinuteItems().size()) * 30;
    switch (selections.period) {
        case PrePostPeriod::Weekly:
            // Weekday index 0 to 6 is written as day 1 to 7, the numbering SelectionsFromFields
            // reads back.
            return kvschedule::PrePostLine(hour, minute, kvschedule::PrePostPeriod::Weekly,
                                           selections.weekday + 1);
        case PrePostPeriod::Monthly:
            // Month-day index 0 is written as day 1, matching item "1".
            return kvschedule::PrePostLine(hour, minute, kvschedule::PrePostPeriod::Monthly,
                                           index(selections.monthDay, MonthDayItems().size()) + 1);
        case PrePostPeriod::Daily:
            break;
    }
    // Daily and any other period write a daily line with day 0.
    return kvschedule::PrePostLine(hour, minute, kvschedule::PrePostPeriod::Daily, 0);
}

}  // namespace kvagent
