// ZQSDB_progress: the percent, elapsed and remaining texts of a running full
// backup, on the machine clock.
#include <kvStateDb.h>

#include "machine_clock.h"
#include "progress_text.h"

DWORD ZQSDB_progress(ULONGLONG start, ULONGLONG total, ULONGLONG done, DWORD* percent,
                     WCHAR* elapsed, WCHAR* remaining, DWORD showSeconds) {
    kv::statedb::FormatProgress(kv::statedb::MachineClockSeconds(), start, total, done,
                                showSeconds != 0, {percent, elapsed, remaining});
    return ZQSDB_SUCCESS;
}
