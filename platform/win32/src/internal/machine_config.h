// The process's machine: its folder and its parsed machine.ini.
#pragma once

#include <string>

namespace kvw {

// "" when the process is tied to no machine.
const std::string& MachineRoot();
// Reads KV_MACHINE_ROOT and machine.ini again.
void ReloadConfig();
// A value of machine.ini, "" when absent.
std::string Setting(const std::string& section, const std::string& key);
std::string Setting(const std::string& section, const std::string& key, const std::string& dflt);
double SettingNumber(const std::string& section, const std::string& key, double dflt);
// A folder setting: relative values are taken from the machine folder.
std::string SettingFolder(const std::string& section, const std::string& key,
                          const std::string& dflt);

}  // namespace kvw
