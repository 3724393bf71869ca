// The main window's pictures, compiled into the program: the masthead, the
// frames of the menu and of the two boxes, and the 64 x 64 banner pictures of
// the state displays.
#pragma once

#include <wx/bitmap.h>
#include <wx/string.h>

#include "state_display.h"

namespace kvagent {

// The picture of that exact name ("icon/menu_top.png", ...); the null bitmap
// for any other name.
wxBitmap LookupEmbeddedImage(const wxString& name);

// The banner picture of a state display.
wxBitmap BannerBitmap(BannerPicture picture);

}  // namespace kvagent
