#include "notice_stacking.h"

#include <dlfcn.h>
#include <wx/toplevel.h>

namespace kvagent::notice {
namespace {

// The GTK and GDK functions are looked up at run time (the wx headers bring
// no GTK declarations).
struct Gtk {
    using SetTypeHint = void (*)(void*, int);
    using Realize = void (*)(void*);
    using GetWindow = void* (*)(void*);
    using SetGroup = void (*)(void*, void*);
    using Raise = void (*)(void*);
    SetTypeHint setTypeHint =
        reinterpret_cast<SetTypeHint>(dlsym(RTLD_DEFAULT, "gtk_window_set_type_hint"));
    Realize realize = reinterpret_cast<Realize>(dlsym(RTLD_DEFAULT, "gtk_widget_realize"));
    GetWindow getWindow = reinterpret_cast<GetWindow>(dlsym(RTLD_DEFAULT, "gtk_widget_get_window"));
    SetGroup setGroup = reinterpret_cast<SetGroup>(dlsym(RTLD_DEFAULT, "gdk_window_set_group"));
    Raise raise = reinterpret_cast<Raise>(dlsym(RTLD_DEFAULT, "gdk_window_raise"));
    bool Ok() const {
        return setTypeHint != nullptr && realize != nullptr && getWindow != nullptr &&
               setGroup != nullptr && raise != nullptr;
    }
};

const Gtk& Toolkit() {
    static const Gtk gtk;
    return gtk;
}

// GDK's window type hint of a notification.
constexpr int kNotificationTypeHint = 11;

}  // namespace

void MarkAsNotification(wxTopLevelWindow& window) {
    const Gtk& gtk = Toolkit();
    if (!gtk.Ok() || window.GetHandle() == nullptr) {
        return;
    }
    gtk.setTypeHint(window.GetHandle(), kNotificationTypeHint);
    // The group is the X window's: it is made now, before the first show.
    gtk.realize(window.GetHandle());
    if (void* gdkWindow = gtk.getWindow(window.GetHandle()); gdkWindow != nullptr) {
        gtk.setGroup(gdkWindow, gdkWindow);
    }
}

void RaiseAbove(wxTopLevelWindow& window) {
    const Gtk& gtk = Toolkit();
    if (!gtk.Ok() || window.GetHandle() == nullptr) {
        return;
    }
    if (void* gdkWindow = gtk.getWindow(window.GetHandle()); gdkWindow != nullptr) {
        gtk.raise(gdkWindow);
    }
}

}  // namespace kvagent::notice
