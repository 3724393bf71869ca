// The machine's Windows and System32 folders as native paths ("" when the
// process belongs to no machine).
#pragma once

#include <string>

namespace kvw {

std::string WindowsFolder();
std::string SystemFolder();

}  // namespace kvw
