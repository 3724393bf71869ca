// The pictures of the agent's dialogs, compiled into the program and looked
// up by keys that read like paths ("icon/OneTimeBackup.png"); no file is read.
#pragma once

#include <wx/bitmap.h>
#include <wx/string.h>

namespace kvagent {

// The picture of the key (compared exactly), or the null bitmap for any
// other key.
wxBitmap GetBitmapResource(const wxString& key);

}  // namespace kvagent
