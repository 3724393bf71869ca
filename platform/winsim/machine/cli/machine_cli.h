// The machine-folder commands of the winsim tool that work on the stores
// themselves: create a machine folder and add disk images; read and set
// registry values; list the event log; show the status of disks, volumes,
// letters and services. Each returns a Windows error number and fills a text
// for the console; `problem` explains a failure in words.
//
// The services commands act on the stores in the folder. The registry
// commands read and write through a RegistryAccess: the hive files of a
// machine that is not running, or the host of a running one (which keeps the
// live registry and would write its own copy over the files).
#pragma once

#include <stdint.h>
#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <winsim_machine/disk_settings.h>
#include <winsim_machine/registry_store.h>

namespace kv::machine::cli {

// The words for a folder that holds no machine, and whether `folder` holds
// one (its machine.ini): ERROR_FILE_NOT_FOUND with those words in `problem`.
std::string NoMachineText(const std::string& folder);
uint32_t CheckMachineFolder(const std::string& folder, std::string* problem);

// Creates the folder with disks/, ProgramData/, registry/ and eventlog/, and
// an empty machine.ini when there is none. An existing machine is left as it is.
uint32_t CreateMachineFolder(const std::string& folder, std::string* problem);

// Copies `image` into disks/ (keeping its name) and adds its [diskN] section
// to machine.ini with the given settings (imagePath and number are chosen
// here: the next free number). ERROR_FILE_EXISTS when disks/ already holds a
// file of that name.
uint32_t AddDiskImage(const std::string& folder, const std::string& image,
                      const DiskSettings& settings, uint32_t* number, std::string* problem);

// Where the registry commands read and write, as one account. Results are
// Windows error numbers.
class RegistryAccess {
public:
    virtual ~RegistryAccess() = default;
    virtual uint32_t Query(RegHive hive, const std::u16string& key, const std::u16string& name,
                           RegValue* value) = 0;
    // Every value of the key, in name order.
    virtual uint32_t List(RegHive hive, const std::u16string& key,
                          std::vector<RegValue>* values) = 0;
    // Sets the value, creating the key and any missing parents.
    virtual uint32_t Set(RegHive hive, const std::u16string& key, const std::u16string& name,
                         uint32_t type, const std::vector<uint8_t>& data) = 0;
};

// "HKLM\SOFTWARE\Korvane" (or HKEY_LOCAL_MACHINE, HKCU, HKEY_CURRENT_USER).
uint32_t RegistryRead(RegistryAccess& registry, const std::string& keyPath,
                      const std::string& valueName, bool allValues, std::string* text,
                      std::string* problem);
uint32_t RegistrySet(RegistryAccess& registry, const std::string& keyPath,
                     const std::string& valueName, const std::string& typeName,
                     const std::string& data, std::string* problem);

// The hive files of the folder (a machine that is not running), read and
// written as the account `uid`.
std::unique_ptr<RegistryAccess> StoredRegistryOf(const std::string& folder, uid_t uid);

// The commands on those files. With an empty value name every value of the key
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
