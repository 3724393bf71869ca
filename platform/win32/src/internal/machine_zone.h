// The machine's time zone: [Machine] TimeZone (a zone of the tz database, with
// its daylight saving) or else the fixed [Machine] UtcOffsetMinutes. Every
// process of the machine has it as its C library zone (TZ), so the layer's
// local times and the C library's localtime and mktime agree.
#pragma once

#include <stdint.h>

#include <string>

namespace kvw {

// The TZ value of the machine's zone: "Europe/Berlin", or a POSIX fixed
// offset such as "<+0130>-01:30".
std::string MachineZoneTz();
// Makes the process's C library zone the machine's (or, for a process tied to
// no machine, the zone it had before the layer changed it).
void ApplyMachineZone();
// Seconds east of UTC in the machine's zone at the UTC instant `utcSeconds`
// (seconds since 1970).
int64_t ZoneOffsetSecondsAt(int64_t utcSeconds);
// The UTC instant of a local wall time (seconds since 1970, both): the offset
// in effect at that local time; in the hour skipped by a change to summer time
// the offset before the change, in the hour repeated by the change back the
// summer offset (the earlier instant).
int64_t LocalToUtcSeconds(int64_t localSeconds);

}  // namespace kvw
