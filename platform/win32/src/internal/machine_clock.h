// The machine clock: machine time = base machine time + (monotonic now - base
// monotonic time) x rate. The base is kept in the machine folder ("clock"),
// written when the machine starts, so every process of the machine agrees.
#pragma once

#include <stdint.h>

namespace kvw {

// Machine time now, in 100 ns units since 1601-01-01 (FILETIME).
uint64_t MachineFileTimeNow();
// Milliseconds of machine time since the machine started.
uint64_t MachineTickCount();
double ClockRate();
// Reads the machine's clock base and rate again.
void ReloadClock();
// The wall-clock nanoseconds that `ms` machine milliseconds last.
int64_t MachineMsToWallNs(uint64_t ms);
// Monotonic wall-clock time in nanoseconds.
int64_t WallNowNs();

}  // namespace kvw
