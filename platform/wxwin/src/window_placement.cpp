// Top-level windows where their program puts them (window_placement.h).
//
// Under a window manager the toolkit holds back the first show of a
// top-level window until the manager has told it the size of the frame it
// draws around windows of that kind: it makes the window's X window at once
// and maps it later. GTK then sends no position with the map, and the
// manager puts the window in the screen's corner, whatever position the
// program gave it (its own, or centred on the screen or on its owner).
// Windows shown once the frame's size is known are mapped at once and land
// where asked, as every window does without a window manager.
//
// The layer watches GTK's "realize" through an emission hook, which runs
// before the signal's own handlers: a top-level window whose X window is
// made before it shows (as when the toolkit holds its show back) has the
// position the toolkit holds for it noted then, and again each time its
// program moves it (a move event that does not come from the X server's
// report of where the window stands), until it is mapped. Once mapped
// ("map-event") it is moved to the noted position, once. A window given no
// position, or shown where it was asked, is left where it is.
//
// The GTK and GLib functions are looked up at run time: the wx headers bring
// no GTK declarations.
#include "window_placement.h"

#include <dlfcn.h>
#include <wx/eventfilter.h>
#include <wx/toplevel.h>

#include <memory>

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
    using GetData = void* (*)(void*, const char*);
    using Hint = const unsigned* (*)(void*);
    using SetData = void (*)(void*, const char*, void*);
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
    GetData getData = reinterpret_cast<GetData>(dlsym(RTLD_DEFAULT, "g_object_get_data"));
    SetData setData = reinterpret_cast<SetData>(dlsym(RTLD_DEFAULT, "g_object_set_data"));
    // The innermost signal emission on an object: its first field is the
    // signal's id.
    Hint hint = reinterpret_cast<Hint>(dlsym(RTLD_DEFAULT, "g_signal_get_invocation_hint"));
    bool Ok() const {
        return widgetType != nullptr && lookup != nullptr && addHook != nullptr &&
               removeHook != nullptr && peek != nullptr && connect != nullptr &&
               disconnect != nullptr && move != nullptr && getData != nullptr &&
               setData != nullptr && hint != nullptr;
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

// A window watched until its first map: where it goes, and the handler that
// moves it there. Kept on the GTK widget, freed with the handler.
struct FirstMap {
    unsigned long handler = 0;
    int x = -1;
    int y = -1;
};

// The GTK object's key of a window's FirstMap.
constexpr const char* kFirstMap = "kv-first-map";

// GTK's "map-event": the window where its program put it, once.
int OnFirstMap(void* widget, void* /*event*/, void* data) {
    auto* firstMap = static_cast<FirstMap*>(data);
    const Gtk& gtk = Toolkit();
    // A position of -1, -1 is none: the window manager's or GTK's choice.
    if (firstMap->x != -1 || firstMap->y != -1) {
        gtk.move(widget, firstMap->x, firstMap->y);
    }
    gtk.setData(widget, kFirstMap, nullptr);
    gtk.disconnect(widget, firstMap->handler);  // frees firstMap
    return 0;
}

void Forget(void* data, void* /*closure*/) {
    delete static_cast<FirstMap*>(data);
}

// GTK's "realize" of any widget: a top-level window of the toolkit whose X
// window is made before it shows is watched until its first map.
int OnRealize(void* /*hint*/, unsigned /*count*/, void* values, void* /*data*/) {
    const Gtk& gtk = Toolkit();
    void* widget = gtk.peek(values);
    wxTopLevelWindow* window = widget != nullptr ? TopLevelOf(widget) : nullptr;
    if (window == nullptr || window->IsShown() || gtk.getData(widget, kFirstMap) != nullptr) {
        return 1;  // the hook stays
    }
    auto* firstMap = new FirstMap;
    firstMap->x = window->m_x;
    firstMap->y = window->m_y;
    firstMap->handler = gtk.connect(widget, "map-event", reinterpret_cast<void (*)()>(&OnFirstMap),
                                    firstMap, reinterpret_cast<void*>(&Forget), 0);
    gtk.setData(widget, kFirstMap, firstMap);
    return 1;
}

// A watched window's moves by its program, noted. The toolkit also reports
// the X server's word on where a window stands as a move, from GTK's
// "configure-event": those are not the program's.
class ProgramMoves : public wxEventFilter {
public:
    ProgramMoves() {
        const Gtk& gtk = Toolkit();
        configureSignal_ = gtk.lookup("configure-event", gtk.widgetType());
        wxEvtHandler::AddFilter(this);
    }
    ~ProgramMoves() override { wxEvtHandler::RemoveFilter(this); }

    int FilterEvent(wxEvent& event) override {
        if (event.GetEventType() != wxEVT_MOVE) {
            return Event_Skip;
        }
        auto* window = dynamic_cast<wxTopLevelWindow*>(event.GetEventObject());
        void* widget = window != nullptr ? window->GetHandle() : nullptr;
        if (widget == nullptr) {
            return Event_Skip;
        }
        const Gtk& gtk = Toolkit();
        auto* firstMap = static_cast<FirstMap*>(gtk.getData(widget, kFirstMap));
        const unsigned* emission = gtk.hint(widget);
        if (firstMap != nullptr && (emission == nullptr || *emission != configureSignal_)) {
            firstMap->x = window->m_x;
            firstMap->y = window->m_y;
        }
        return Event_Skip;
    }

private:
    unsigned configureSignal_ = 0;
};

std::unique_ptr<ProgramMoves> programMoves;

struct Hook {
    unsigned signal = 0;
    unsigned long id = 0;
};
Hook realizeHook;

Hook AddHook(const char* signal, int (*handler)(void*, unsigned, void*, void*)) {
    const Gtk& gtk = Toolkit();
    Hook hook;
    hook.signal = gtk.lookup(signal, gtk.widgetType());
    if (hook.signal != 0) {
        hook.id = gtk.addHook(hook.signal, 0, handler, nullptr, nullptr);
    }
    return hook;
}

void RemoveHook(Hook& hook) {
    if (hook.id != 0) {
        Toolkit().removeHook(hook.signal, hook.id);
        hook = Hook{};
    }
}

}  // namespace

void KeepWindowPlacement() {
    if (realizeHook.id != 0 || !Toolkit().Ok()) {
        return;
    }
    realizeHook = AddHook("realize", &OnRealize);
    programMoves = std::make_unique<ProgramMoves>();
}

void StopWindowPlacement() {
    RemoveHook(realizeHook);
    programMoves.reset();
}

}  // namespace kv::wxwin
