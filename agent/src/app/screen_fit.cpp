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

// What the tooltips' watch asks of GTK and GLib: any widget's
// "configure-event", seen through an emission hook, and the tooltip's own
// GDK window, moved as it is (GTK keeps no position of its own for it: it
// places a tooltip anew each time it shows).
struct TooltipGtk {
    using TypeOf = unsigned long (*)();
    using Lookup = unsigned (*)(const char*, unsigned long);
    using AddHook = unsigned long (*)(unsigned, unsigned, int (*)(void*, unsigned, void*, void*),
                                      void*, void (*)(void*));
    using Peek = void* (*)(const void*);
    using IsA = int (*)(void*, unsigned long);
    using TypeHint = int (*)(void*);
    using GetWindow = void* (*)(void*);
    using Origin = int (*)(void*, int*, int*);
    using Extent = int (*)(void*);
    using Move = void (*)(void*, int, int);
    TypeOf widgetType = reinterpret_cast<TypeOf>(dlsym(RTLD_DEFAULT, "gtk_widget_get_type"));
    TypeOf windowType = reinterpret_cast<TypeOf>(dlsym(RTLD_DEFAULT, "gtk_window_get_type"));
    Lookup lookup = reinterpret_cast<Lookup>(dlsym(RTLD_DEFAULT, "g_signal_lookup"));
    AddHook addHook = reinterpret_cast<AddHook>(dlsym(RTLD_DEFAULT, "g_signal_add_emission_hook"));
    Peek peek = reinterpret_cast<Peek>(dlsym(RTLD_DEFAULT, "g_value_peek_pointer"));
    IsA isA = reinterpret_cast<IsA>(dlsym(RTLD_DEFAULT, "g_type_check_instance_is_a"));
    TypeHint typeHint = reinterpret_cast<TypeHint>(dlsym(RTLD_DEFAULT, "gtk_window_get_type_hint"));
    GetWindow getWindow = reinterpret_cast<GetWindow>(dlsym(RTLD_DEFAULT, "gtk_widget_get_window"));
    Origin origin = reinterpret_cast<Origin>(dlsym(RTLD_DEFAULT, "gdk_window_get_origin"));
    Extent width = reinterpret_cast<Extent>(dlsym(RTLD_DEFAULT, "gdk_window_get_width"));
    Extent height = reinterpret_cast<Extent>(dlsym(RTLD_DEFAULT, "gdk_window_get_height"));
    Move move = reinterpret_cast<Move>(dlsym(RTLD_DEFAULT, "gdk_window_move"));
    bool Ok() const {
        return widgetType != nullptr && windowType != nullptr && lookup != nullptr &&
               addHook != nullptr && peek != nullptr && isA != nullptr && typeHint != nullptr &&
               getWindow != nullptr && origin != nullptr && width != nullptr && height != nullptr &&
               move != nullptr;
    }
};

const TooltipGtk& TooltipToolkit() {
    static const TooltipGtk gtk;
    return gtk;
}

// GDK's window type hint of a tooltip.
constexpr int kTooltipTypeHint = 10;

// The emission hook of any widget's "configure-event": a tooltip window
// that stands beyond the work area of its display is moved into it (its
// own configure event then finds it inside).
int OnAnyConfigure(void* /*hint*/, unsigned /*count*/, void* values, void* /*data*/) {
    const TooltipGtk& gtk = TooltipToolkit();
    void* widget = gtk.peek(values);
    if (widget == nullptr || gtk.isA(widget, gtk.windowType()) == 0 ||
        gtk.typeHint(widget) != kTooltipTypeHint) {
        return 1;  // the hook stays
    }
    void* gdkWindow = gtk.getWindow(widget);
    if (gdkWindow == nullptr) {
        return 1;
    }
    wxRect shown;
    gtk.origin(gdkWindow, &shown.x, &shown.y);
    shown.width = gtk.width(gdkWindow);
    shown.height = gtk.height(gdkWindow);
    const int index = wxDisplay::GetFromPoint(shown.GetTopLeft());
    const wxRect area =
        wxDisplay(index == wxNOT_FOUND ? 0u : static_cast<unsigned>(index)).GetClientArea();
    const wxRect inside = MovedInto(shown, area);
    if (inside.GetTopLeft() != shown.GetTopLeft()) {
        gtk.move(gdkWindow, inside.x, inside.y);
    }
    return 1;
}

// GTK's "configure-event": the window got a size (the file chooser takes
// its own once it is mapped). The fit follows from the event loop.
int OnConfigure(void* /*widget*/, void* /*event*/, void* data) {
    auto* window = static_cast<wxTopLevelWindow*>(data);
    window->CallAfter([window] { Fit(*window); });
    return 0;  // the toolkit handles the event too
}

}  // namespace

wxRect MovedInto(const wxRect& window, const wxRect& area) {
    wxRect moved = window;
    moved.x = std::max(area.x, std::min(window.x, area.GetRight() + 1 - window.width));
    moved.y = std::max(area.y, std::min(window.y, area.GetBottom() + 1 - window.height));
    return moved;
}

void KeepWithinWorkArea(wxTopLevelWindow& window) {
    const Gtk& gtk = Toolkit();
    if (!gtk.Ok() || window.GetHandle() == nullptr) {
        return;
    }
    gtk.connect(window.GetHandle(), "configure-event", reinterpret_cast<void (*)()>(&OnConfigure),
                &window, nullptr, 0);
}

void KeepTooltipsWithinWorkArea() {
    static bool watching = false;
    const TooltipGtk& gtk = TooltipToolkit();
    if (watching || !gtk.Ok()) {
        return;
    }
    watching = true;
    gtk.addHook(gtk.lookup("configure-event", gtk.widgetType()), 0, &OnAnyConfigure, nullptr,
                nullptr);
}

}  // namespace kvagent
