// The installation's settings of the link, kept in the machine's registry
// under HKLM\SOFTWARE\Pellark\Korvane. Nothing secret is part of the library.
#pragma once

#include <kv/win_types.h>

#include <string>

namespace kvnet {

// The text shared with the backup server (value SharedText): false when the
// setting is missing or is not printable ASCII.
bool ReadSharedText(std::string& sharedText);
// The path of the installation's SSH private-key file (value KeyFile).
bool ReadKeyFilePath(std::u16string& path);

}  // namespace kvnet
