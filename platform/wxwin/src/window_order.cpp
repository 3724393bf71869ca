// Owned windows above their owners, as a Windows desktop keeps them
// (window_order.h).
//
// The toolkit's top-level windows are GTK windows; their GTK functions are
// looked up at run time (the wx headers bring no GTK declarations). Each
// top-level window, once its X window is made, gets two GTK signals:
// - "configure-event": the window was moved, sized or restacked. On a console
//   without a window manager a raise of an owner (by its program or from
//   outside) puts it over its dialogs: each shown window it owns is raised
//   again above it, in turn above the windows they own.
// - "map-event": the window shows on top; its shown owned windows are raised
//   above it, as above.
// A window manager keeps the order itself (the owned windows are transient
// for their owners); the raises then change nothing.
#include "window_order.h"

#include <dlfcn.h>
#include <wx/eventfilter.h>
#include <wx/toplevel.h>

#include <memory>

namespace kv::wxwin {
namespace {

struct Gtk {
    using Connect = unsigned long (*)(void*, const char*, void (*)(), void*, void*, int);
    using GetWindow = void* (*)(void*);
    using Raise = void (*)(void*);
    using GetData = void* (*)(void*, const char*);
    using SetData = void (*)(void*, const char*, void*);
    Connect connect = reinterpret_cast<Connect>(dlsym(RTLD_DEFAULT, "g_signal_connect_data"));
    GetWindow getWindow = reinterpret_cast<GetWindow>(dlsym(RTLD_DEFAULT, "gtk_widget_get_window"));
    Raise raise = reinterpret_cast<Raise>(dlsym(RTLD_DEFAULT, "gdk_window_raise"));
    GetData getData = reinterpret_cast<GetData>(dlsym(RTLD_DEFAULT, "g_object_get_data"));
    SetData setData = reinterpret_cast<SetData>(dlsym(RTLD_DEFAULT, "g_object_set_data"));
    bool Ok() const {
        return connect != nullptr && getWindow != nullptr && raise != nullptr &&
               getData != nullptr && setData != nullptr;
    }
};

const Gtk& Toolkit() {
    static const Gtk gtk;
    return gtk;
}

// The GTK object's mark that the window's signals are connected.
constexpr const char* kWatched = "kv-window-order";
// Owners of owners: ownership is a tree, bounded all the same.
constexpr int kMaxDepth = 16;

// Raises each shown top-level window that `owner` owns above it, and the
// windows those own above them.
void RaiseOwned(wxWindow* owner, int depth = 0) {
    const Gtk& gtk = Toolkit();
    if (depth > kMaxDepth) {
        return;
    }
    for (wxWindow* window : wxTopLevelWindows) {
        if (window == owner || window->GetParent() != owner || !window->IsShown() ||
            window->GetHandle() == nullptr) {
            continue;
        }
        if (void* gdkWindow = gtk.getWindow(window->GetHandle()); gdkWindow != nullptr) {
            gtk.raise(gdkWindow);
        }
        RaiseOwned(window, depth + 1);
    }
}

// GTK's "configure-event" and "map-event" handler: the toolkit handles the
// event too.
int OnRestacked(void* /*widget*/, void* /*event*/, void* window) {
    RaiseOwned(static_cast<wxWindow*>(window));
    return 0;
}

void Watch(wxTopLevelWindow& window) {
    const Gtk& gtk = Toolkit();
    void* widget = window.GetHandle();
    if (widget == nullptr || gtk.getData(widget, kWatched) != nullptr) {
        return;
    }
    gtk.setData(widget, kWatched, &window);
    for (const char* signal : {"configure-event", "map-event"}) {
        gtk.connect(widget, signal, reinterpret_cast<void (*)()>(&OnRestacked), &window, nullptr,
                    0);
    }
}

class WindowOrder : public wxEventFilter {
public:
    WindowOrder() { wxEvtHandler::AddFilter(this); }
    ~WindowOrder() override { wxEvtHandler::RemoveFilter(this); }

    int FilterEvent(wxEvent& event) override {
        // A top-level window's X window was made.
        if (event.GetEventType() == wxEVT_CREATE) {
            if (auto* window = dynamic_cast<wxTopLevelWindow*>(event.GetEventObject());
                window != nullptr) {
                Watch(*window);
            }
        }
        return Event_Skip;
    }
};

std::unique_ptr<WindowOrder> order;

}  // namespace

void KeepWindowOrder() {
    if (!order && Toolkit().Ok()) {
        order = std::make_unique<WindowOrder>();
    }
}

void StopWindowOrder() {
    order.reset();
}

}  // namespace kv::wxwin
