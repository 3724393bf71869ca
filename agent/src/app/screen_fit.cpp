#include "screen_fit.h"

#include <dlfcn.h>
#include <wx/display.h>
#include <wx/toplevel.h>

#include <algorithm>

namespace kvagent {
namespace {

// Room kept around the window in the work area for what a window manager
// draws: its caption above, its borders at the sides and below.
constexpr int kCaptionRoom = 30;
constexpr int kBorderRoom = 6;

// The toolkit's own GTK windows (the file chooser) keep their size from wx:
// GetSize and SetSize do not reach them. Their GTK window is asked directly,
// its functions looked up at run time (the wx headers bring no GTK
// declarations).
struct Gtk {
    using GetSize = void (*)(void*, int*, int*);
    using Resize = void (*)(void*, int, int);
    using Move = void (*)(void*, int, int);
    using Connect = unsigned long (*)(void*, const char*, void (*)(), void*, void*, int);
    GetSize getSize = reinterpret_cast<GetSize>(dlsym(RTLD_DEFAULT, "gtk_window_get_size"));
    Resize resize = reinterpret_cast<Resize>(dlsym(RTLD_DEFAULT, "gtk_window_resize"));
    Move move = reinterpret_cast<Move>(dlsym(RTLD_DEFAULT, "gtk_window_move"));
    Connect connect = reinterpret_cast<Connect>(dlsym(RTLD_DEFAULT, "g_signal_connect_data"));
    bool Ok() const {
        return getSize != nullptr && resize != nullptr && move != nullptr && connect != nullptr;
    }
};

const Gtk& Toolkit() {
    static const Gtk gtk;
    return gtk;
}

wxRect Room(const wxTopLevelWindow& window) {
    const int index = wxDisplay::GetFromWindow(&window);
    wxRect area =
        wxDisplay(index == wxNOT_FOUND ? 0u : static_cast<unsigned>(index)).GetClientArea();
    area.x += kBorderRoom;
    area.width -= 2 * kBorderRoom;
    area.y += kCaptionRoom;
    area.height -= kCaptionRoom + kBorderRoom;
    return area;
}

// Sizes the window into the room left on its display, centred there, when it
// is larger.
void Fit(wxTopLevelWindow& window) {
    const Gtk& gtk = Toolkit();
    if (!gtk.Ok() || window.GetHandle() == nullptr) {
        return;
    }
    int width = 0, height = 0;
    gtk.getSize(window.GetHandle(), &width, &height);
    const wxRect room = Room(window);
    if (width <= room.width && height <= room.height) {
        return;
    }
    width = std::min(width, room.width);
    height = std::min(height, room.height);
    gtk.resize(window.GetHandle(), width, height);
    gtk.move(window.GetHandle(), room.x + (room.width - width) / 2,
             room.y + (room.height - height) / 2);
}

// GTK's "configure-event": the window got a size (the file chooser takes
// its own once it is mapped). The fit follows from the event loop.
int OnConfigure(void* /*widget*/, void* /*event*/, void* data) {
    auto* window = static_cast<wxTopLevelWindow*>(data);
    window->CallAfter([window] { Fit(*window); });
    return 0;  // the toolkit handles the event too
}

}  // namespace

void KeepWithinWorkArea(wxTopLevelWindow& window) {
    const Gtk& gtk = Toolkit();
    if (!gtk.Ok() || window.GetHandle() == nullptr) {
        return;
    }
    gtk.connect(window.GetHandle(), "configure-event", reinterpret_cast<void (*)()>(&OnConfigure),
                &window, nullptr, 0);
}

}  // namespace kvagent
