// The displays of a running full backup: the start, then, from each read of
// the rows, initializing, in progress, cancelling and the four final ones
// (cancelled, one-time backup completed, protection backup completed,
// failed).
#pragma once

#include <kvStateDb.h>

#include <optional>
#include <vector>

#include "state_display.h"

namespace kvagent {

// What the progress thread asks of the main window after a display.
enum class BackupEvent {
    ReshowBalloon,
    RestartBalloonTimer,
    // Preceded by the log line "AGENT: START_CIB_THREAD".
    StartProtection,
};

struct BackupStep {
    // Nothing to draw (a stage the row does not name).
    bool unchanged = true;
    StateDisplay display;
    // The tray tooltip the blink uses from now on.
    std::optional<wxString> blinkTooltip;
    // The options link is dimmed and disabled after the menu links.
    bool dimOptionsLink = false;
    // display.balloon becomes the pending notice (not shown at once); then
    // these are posted in order.
    std::vector<BackupEvent> events;
    // The backup has ended: after the events the thread logs
    // "AGENT: BSI_THREAD_TERMINATE" and returns.
    bool final = false;
};

// The display the thread draws at its start, whatever the backup's stage.
BackupStep BackupStartStep();

struct BackupRows {
    DbStateRow state{};
    DbBsiRow bsi{};
    // The operator's marker BSectWarnOff is present.
    bool badSectorWarningOff = false;
};

// The display for rows read during the backup.
BackupStep BackupProgressStep(const BackupRows& rows);

// The in-progress detail: dates, times, the percent and the data sent.
wxString BackupProgressDetail(const DbBsiRow& bsi);

// The gauge's value for the row's percent: at most 100 (the text keeps the
// row's number).
int ProgressGaugeValue(std::uint32_t percent);

// The data sent in bytes (the row counts 512-byte sectors), in double so that
// no count wraps.
double BytesSent(const DbBsiRow& bsi);

}  // namespace kvagent
