// The tray and notice icons, read from the data folder's resource folder.
#pragma once

#include <wx/icon.h>
#include <wx/image.h>

namespace kvagent {

// Loads the icon file (relative to the working folder, the data folder).
// Every account may write there, so a name that is a link or one of several
// names of a file is never read: false then, as for a missing or bad file.
bool LoadDataFolderIcon(const char* path, wxIcon& icon);

// The icon file's image, read the same way (no display needed).
bool ReadDataFolderImage(const char* path, wxImage& image);

}  // namespace kvagent
