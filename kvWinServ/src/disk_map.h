// The change-map files of the protected volumes ("X:\diskmap.cib"): where the
// filter reads and writes each volume's map.
#pragma once

#include <kv/win_types.h>

namespace kvws {

enum class MapSetupMode { kBackup, kStartup };

// Backup mode creates the files afresh; start-up mode places the existing ones
// and has the filter read the saved maps back. unclean: in start-up mode, a
// volume's saved map was not written at a shutdown.
DWORD SetupDiskMap(bool* unclean, MapSetupMode mode);

// Checks that every map file is still where the filter writes it and has the
// filter save the maps, every volume's also after a failed one; 0 or the code
// of the first failed save.
DWORD SaveDiskMap();

}  // namespace kvws
