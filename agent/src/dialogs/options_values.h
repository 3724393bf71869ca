// The options dialog's values apart from its widgets: which item each stored
// option selects, what each selection stores, and the pre/post schedule line
// (hour, minutes, period letter and number, e.g. "07:30:W:3").
#pragma once

#include <kvStateDb.h>
#include <wx/string.h>

#include <vector>

namespace kvagent {

// The selections of the option controls.
struct OptionSelections {
    int syncInterval = 2;     // "2", "5", "10", "15", "20", "30", "60"
    int performance = 4;      // slider 0 (longest pause) to 4 (none)
    int compression = 1;      // Low, Medium, High
    bool encryption = false;  // hidden control
    int mapSave = 1;          // "30", "60", "90", "120"
    int backupMode = 0;       // Default, Enhance, Detail
};

// What the stored option row and backup mode select; vssMode is null when
// the value is absent or could not be read. Values outside the lists select
// the defaults.
OptionSelections SelectionsFromStored(const DbConfigRow& row, const WCHAR* vssMode);

// Writes the five option fields of the row from the selections; the other
// fields stay as they are.
void StoreSelections(const OptionSelections& selections, DbConfigRow& row);

// The selections of a new option row (the Default button).
OptionSelections DefaultSelections();

// The items of the option and pre/post choices, untranslated: the file and
// the database are written from these, never from the shown (translated) texts.
const std::vector<wxString>& SyncIntervalItems();
const std::vector<wxString>& MapSaveItems();
const std::vector<wxString>& HourItems();      // "00" to "23"
const std::vector<wxString>& MinuteItems();    // ":00", ":30"
const std::vector<wxString>& WeekdayItems();   // "Mon" to "Sun"
const std::vector<wxString>& MonthDayItems();  // "1" to "31"

enum class PrePostPeriod { Daily, Weekly, Monthly };

struct PrePostSelections {
    int hour = 0;
    int minute = 0;
    PrePostPeriod period = PrePostPeriod::Daily;
    int weekday = 0;
    int monthDay = 0;
};

// The fields of the line between the colons; empty fields between two
// colons count, a colon at the end adds none.
std::vector<wxString> SplitPrePostLine(const wxString& line);

// Whether the fields make an acceptable schedule: four fields, hour 0 to 23,
// minutes "00" or "30", "D" with 0, "W" with 1 to 7, "M" with 1 to 31 (numbers
// read as strtol reads them). Other period letters pass unchecked.
bool PrePostFieldsValid(const std::vector<wxString>& fields);

// The selections that accepted fields give, starting from `built`: the hour
// and the day of the month are matched as text ("7" and "05" match nothing
// and leave the built item), an unknown period letter leaves the period.
PrePostSelections SelectionsFromFields(const std::vector<wxString>& fields,
                                       const PrePostSelections& built);

// The line for the selections, without its line end ("23:00:W:7").
wxString PrePostLine(const PrePostSelections& selections);

}  // namespace kvagent
