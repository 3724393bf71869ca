// The backup schedule file: one line "dd:mm:yyyy:HH:MM:TYPE" naming the local
// minute of one scheduled backup, TYPE "OTB" (one-time) or "CPB" (protection).
#pragma once

#include "schedule_file_io.h"

#include <cstdint>
#include <string>
#include <vector>

namespace kvta {

using kvschedule::FileState;
using kvschedule::ReadStoredFile;
using kvschedule::StoredFile;

enum class BackupType { None, OneTime, Protection };

struct BackupSchedule {
    bool valid = false;  // a schedule later than now: the timer is to start
    BackupType type = BackupType::None;
    int64_t when = 0;              // seconds since 1970 of the local minute
    std::vector<std::string> log;  // the lines of the load, in order
};

// Checks one line against the current time (with its seconds).
BackupSchedule ParseBackupScheduleLine(const std::string& line, int64_t now);

// The whole load of the file as found in the data folder, with every line the
// load logs; the caller logs the timer's own lines when valid.
BackupSchedule LoadBackupSchedule(const StoredFile& file, int64_t now);

// Due at this tick: the scheduled minute is the current minute or lies at most
// one minute before it.
bool BackupScheduleDue(int64_t when, int64_t now);

// "kvWinServ.exe -s bstat" or "... bprot" arguments and the failure line.
const char* BackupModeArgument(BackupType type);
const char* BackupStartFailedLine(BackupType type);

}  // namespace kvta
