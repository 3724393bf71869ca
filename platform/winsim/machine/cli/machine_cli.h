// The machine-folder commands of the winsim tool that work on the stores
// themselves: create a machine folder and add disk images; read and set
// registry values; list the event log; show the status of disks, volumes,
// letters and services. Each returns a Windows error number and fills a text
// for the console; `problem` explains a failure in words.
//
// The registry and services commands act on the stores in the folder: use
// them while the machine is not running (a running host keeps its own copy
// and writes it back; the running machine is reached through its socket).
#pragma once

#include <stdint.h>
#include <sys/types.h>

#include <functional>
#include <string>

#include <winsim_machine/disk_settings.h>

namespace kv::machine::cli {

// Creates the folder with disks/, ProgramData/, registry/ and eventlog/, and
// an empty machine.ini when there is none. An existing machine is left as it is.
uint32_t CreateMachineFolder(const std::string& folder, std::string* problem);

// Copies `image` into disks/ (keeping its name) and adds its [diskN] section
// to machine.ini with the given settings (imagePath and number are chosen
// here: the next free number). ERROR_FILE_EXISTS when disks/ already holds a
// file of that name.
uint32_t AddDiskImage(const std::string& folder, const std::string& image,
                      const DiskSettings& settings, uint32_t* number, std::string* problem);

// "HKLM\SOFTWARE\Korvane" (or HKEY_LOCAL_MACHINE, HKCU, HKEY_CURRENT_USER),
// read as the account `uid`. With an empty value name every value of the key
// is listed, one "name  TYPE  data" line each; "(Default)" names the unnamed value.
uint32_t RegistryRead(const std::string& folder, uid_t uid, const std::string& keyPath,
                      const std::string& valueName, bool allValues, std::string* text,
                      std::string* problem);
// Sets a value (the key is created): type REG_SZ, REG_EXPAND_SZ, REG_DWORD
// (decimal or 0x hexadecimal) or REG_BINARY (hexadecimal bytes).
uint32_t RegistrySet(const std::string& folder, uid_t uid, const std::string& keyPath,
                     const std::string& valueName, const std::string& typeName,
                     const std::string& data, std::string* problem);

// The event log as the reader shows it. `resolver` turns a message-file value
// into a host path (default: the value itself).
uint32_t EventLogText(const std::string& folder, std::string* text, std::string* problem,
                      std::function<std::string(std::u16string_view)> resolver = {});

// Disks, volumes with their letters, and the installed services.
uint32_t StatusText(const std::string& folder, std::string* text, std::string* problem);

}  // namespace kv::machine::cli
