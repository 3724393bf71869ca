// The machine-folder commands of the winsim tool as one entry point, for the
// tool's main to hand them its arguments:
//
//   create FOLDER
//   add-disk FOLDER IMAGE [--bus NAME] [--removable] [--sector-size N]
//            [--bad-sectors LIST] [--fail-storage-query] [--fail-geometry-query]
//            [--letter PARTITION=X | PARTITION=none]...
//   reg get FOLDER KEY [VALUE]        (without VALUE: every value of the key)
//   reg set FOLDER KEY VALUE TYPE DATA
//   eventlog FOLDER
//   status FOLDER
//
// The registry is read and written as the account running the tool.
#pragma once

#include <stdio.h>

#include "machine_cli.h"

namespace kv::machine::cli {

// Whether `command` is one of these commands.
bool IsMachineCommand(const char* command);
// Runs the command of argv[0] with its arguments; writes its text to `out` and
// problems to `err`. Exit code 0, or 1 on failure, 2 for bad arguments. The
// registry commands go to `runningRegistry` when it is given (the machine's
// host, while it runs), otherwise to the folder's hive files.
int RunMachineCommand(int argc, char** argv, FILE* out, FILE* err,
                      RegistryAccess* runningRegistry = nullptr);
// The usage lines of these commands.
const char* MachineCommandUsage();

}  // namespace kv::machine::cli
