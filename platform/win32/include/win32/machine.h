// The machine a process belongs to: its folder (named by KV_MACHINE_ROOT),
// its configuration (machine.ini) and its clock. Used by the layer itself, by
// the machine host and by test fixtures.
#pragma once

#include <kv/win_types.h>

KV_BEGIN_C

// The machine folder, or null when the process is tied to no machine.
KV_EXPORT const char* KvMachineRoot(void);
// Ties the process to the machine that KV_MACHINE_ROOT names now: reads the
// configuration and the clock again, makes the machine's time zone the C
// library's (TZ), and drops the connection to the previous machine's host
// (with every named-object handle on it). For test fixtures and the host.
KV_EXPORT void KvMachineReload(void);
// A value of machine.ini ("" when absent; sections and keys ignore case). The
// result stays valid for the life of the process.
KV_EXPORT const char* KvMachineSetting(const char* section, const char* key);
// The machine clock's rate (1 when not configured).
KV_EXPORT double KvMachineClockRate(void);
// Starts the machine clock of the machine in `root` afresh (the host does this
// when the machine boots): machine time continues from the configured start or
// from the real time now, but never from before the last machine time the
// machine recorded (KvMachineRecordClock), which it records again. Returns 0
// or a Windows error number.
KV_EXPORT DWORD KvMachineStartClock(const char* root);
// Records in `root` ("clock.last") the machine time that the clock will show
// `wallMsAhead` wall-clock milliseconds from now: the host records it
// periodically ahead of the clock and exactly (0) when the machine shuts down,
// so that a boot after a power cut does not start before any time the machine
// showed. A record ahead never lowers the one standing (a program that finds
// the record behind the clock records ahead itself before it shows the time).
// Returns 0 or a Windows error number.
KV_EXPORT DWORD KvMachineRecordClock(const char* root, DWORD wallMsAhead);
// The Linux user that plays an account of the machine ("LocalSystem" and the
// administrators are root): writes its name; 0, or ERROR_NONE_MAPPED (1332).
KV_EXPORT DWORD KvMachineAccountUser(const char* account, char* user, size_t userSize);
// Whether user accounts hold SeShutdownPrivilege: yes unless machine.ini has
// [Policy] UserShutdownPrivilege=withheld (LocalSystem and the administrators
// always hold it; a log-off needs none).
KV_EXPORT BOOL KvUsersHoldShutdownPrivilege(void);

KV_END_C
