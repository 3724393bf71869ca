// Top-level windows where their program puts them (window_placement.h).
//
// Under a window manager the toolkit holds back the first show of a
// top-level window until the manager has told it the size of the frame it
// draws around windows of that kind: it makes the window's X window at once
// and maps it later. GTK then sends no position with the map, and the
// manager puts the window in the screen's corner, whatever position the
// program gave it (its own, or centred on the screen or on its owner).
// Windows shown once the frame's size is known are mapped at once and land
// where asked.
//
// The layer notes the position the toolkit holds for each top-level window
// as its X window is made (GTK's "realize", through an emission hook that
// runs before anything can have moved it) and moves the window there once,
// when it is first mapped. Where it already stands there (no window manager,
// or one that placed it as asked) the move changes nothing. A window the
// program gave no position is left where it is shown.
//
// The GTK and GLib functions are looked up at run time: the wx headers bring
// no GTK declarations.
#include "window_placement.h"

#include <dlfcn.h>
#include <wx/toplevel.h>

namespace kv::wxwin {
namespace {

struct Gtk {
    using WidgetType = unsigned long (*)();
    using Lookup = unsigned (*)(const char*, unsigned long);
    using AddHook = unsigned long (*)(unsigned, unsigned, int (*)(void*, unsigned, void*, void*),
                                      void*, void (*)(void*));
    using RemoveHook = void (*)(unsigned, unsigned long);
    using Peek = void* (*)(const void*);
    using Connect = unsigned long (*)(void*, const char*, void (*)(), void*, void*, int);
    using Disconnect = void (*)(void*, unsigned long);
    using Move = void (*)(void*, int, int);
    WidgetType widgetType =
        reinterpret_cast<WidgetType>(dlsym(RTLD_DEFAULT, "gtk_widget_get_type"));
    Lookup lookup = reinterpret_cast<Lookup>(dlsym(RTLD_DEFAULT, "g_signal_lookup"));
    AddHook addHook = reinterpret_cast<AddHook>(dlsym(RTLD_DEFAULT, "g_signal_add_emission_hook"));
    RemoveHook removeHook =
        reinterpret_cast<RemoveHook>(dlsym(RTLD_DEFAULT, "g_signal_remove_emission_hook"));
    Peek peek = reinterpret_cast<Peek>(dlsym(RTLD_DEFAULT, "g_value_peek_pointer"));
    Connect connect = reinterpret_cast<Connect>(dlsym(RTLD_DEFAULT, "g_signal_connect_data"));
    Disconnect disconnect =
        reinterpret_cast<Disconnect>(dlsym(RTLD_DEFAULT, "g_signal_handler_disconnect"));
    Move move = reinterpret_cast<Move>(dlsym(RTLD_DEFAULT, "gtk_window_move"));
    bool Ok() const {
        return widgetType != nullptr && lookup != nullptr && addHook != nullptr &&
               removeHook != nullptr && peek != nullptr && connect != nullptr &&
               disconnect != nullptr && move != nullptr;
    }
};

const Gtk& Toolkit() {
    static const Gtk gtk;
    return gtk;
}

// The toolkit's window whose GTK widget is `widget`, or none.
wxTopLevelWindow* TopLevelOf(void* widget) {
    for (wxWindow* window : wxTopLevelWindows) {
        if (window->GetHandle() == widget) {
            return dynamic_cast<wxTopLevelWindow*>(window);
        }
    }
    return nullptr;
}

// Where a window goes at its first map, and the handler that puts it there.
struct Placement {
    int x = 0;
    int y = 0;
    unsigned long handler = 0;
};

// GTK's "map-event": the window where its program put it, once.
int OnFirstMap(void* widget, void* /*event*/, void* data) {
    auto* placement = static_cast<Placement*>(data);
    const Gtk& gtk = Toolkit();
    gtk.move(widget, placement->x, placement->y);
    gtk.disconnect(widget, placement->handler);
    return 0;
}

void Forget(void* data, void* /*closure*/) {
    delete static_cast<Placement*>(data);
}

// GTK's "realize" of any widget: a top-level window of the toolkit about to
// get its X window has its position noted for its first map.
int OnRealize(void* /*hint*/, unsigned /*count*/, void* values, void* /*data*/) {
    const Gtk& gtk = Toolkit();
    void* widget = gtk.peek(values);
    wxTopLevelWindow* window = widget != nullptr ? TopLevelOf(widget) : nullptr;
    // A position of -1, -1 is none: the window manager's or GTK's choice.
    if (window == nullptr || (window->m_x == -1 && window->m_y == -1)) {
        return 1;
    }
    auto* placement = new Placement{window->m_x, window->m_y, 0};
    placement->handler = gtk.connect(widget, "map-event", reinterpret_cast<void (*)()>(&OnFirstMap),
                                     placement, reinterpret_cast<void*>(&Forget), 0);
    return 1;  // the hook stays
}

unsigned realizeSignal = 0;
unsigned long realizeHook = 0;

}  // namespace

void KeepWindowPlacement() {
    const Gtk& gtk = Toolkit();
    if (realizeHook != 0 || !gtk.Ok()) {
        return;
    }
    realizeSignal = gtk.lookup("realize", gtk.widgetType());
    if (realizeSignal != 0) {
        realizeHook = gtk.addHook(realizeSignal, 0, &OnRealize, nullptr, nullptr);
    }
}

void StopWindowPlacement() {
    if (realizeHook != 0) {
        Toolkit().removeHook(realizeSignal, realizeHook);
        realizeHook = 0;
    }
}

}  // namespace kv::wxwin
