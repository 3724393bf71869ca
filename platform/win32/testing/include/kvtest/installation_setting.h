// Writing one of the installation's settings (a text value under
// HKLM\SOFTWARE\Pellark\Korvane) on the test machine, as the installer leaves
// them for the service and the libraries.
#pragma once

#include <string>

namespace kv::testing {

// Sets the text value `name` to `value`; false when the registry refuses.
bool SetInstallationSetting(const char16_t* name, const std::string& value);

}  // namespace kv::testing
