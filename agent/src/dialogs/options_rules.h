// What the options dialog's Apply and its pre/post Enable box do, apart from
// the window: Apply stores the option row, the backup mode and the pre/post
// schedule (or removes it) and chooses the dialog's result; Enable is taken
// back when the scripts are missing. The dialog collects its selections,
// hands them over with the services below and shows the outcome.
#pragma once

#include <kvStateDb.h>
#include <wx/string.h>

#include <functional>
#include <optional>

#include "dialog_box.h"
#include "options_values.h"
#include "pre_post_schedule_file.h"

namespace kvagent {

// The selections as the person left them when Apply was clicked.
struct OptionsFields {
    OptionSelections options;
    // A control that restarts the backup (interval, performance,
    // compression, MAP save, backup mode) was changed since the build.
    bool optionsChanged = false;
    bool prePostEnabled = false;
    PrePostSelections prePost;
};

// What Apply uses of the agent. The product's are the dialog's database, the
// agent's log and the data folder's pre/post files (pre_post_schedule_file.h).
struct OptionsServices {
    ZQSDB_DBHANDLE database = nullptr;  // held by the dialog since its build
    LogLine log;
    std::function<bool()> scriptsPresent;
    std::function<PrePostWrite(const wxString& line)> replaceSchedule;
    std::function<void()> removeSchedule;
};

// Apply: the dialog's result, its database then closed: 9090 when a row or
// the pre/post schedule could not be stored, else wxID_OK when an option
// that restarts the backup changed, else 9091. `config` is the row the
// dialog read at its build; the option fields are written into it.
int ApplyOptions(const OptionsFields& fields, DbConfigRow& config, const OptionsServices& services);

// The pre/post Enable box as it stands after the person ticked or cleared
// it: the box ends ticked (and the schedule's controls enabled) only when
// both scripts are present; a tick without them shows the alert.
struct PrePostEnableOutcome {
    bool enabled = false;
    std::optional<DialogBox> box;  // shown without a parent window
};
PrePostEnableOutcome EnablePrePost(bool ticked, const OptionsServices& services);

// The alert of missing pre/post scripts.
DialogBox PrePostScriptsMissingBox();

}  // namespace kvagent
