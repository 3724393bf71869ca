#include "notice_stacking.h"

#include <dlfcn.h>
#include <wx/dialog.h>
#include <wx/modalhook.h>
#include <wx/toplevel.h>
#include <wx/weakref.h>

#include <algorithm>
#include <vector>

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
    using SetKeepAbove = void (*)(void*, int);
    using IsVisible = int (*)(void*);
    using Restack = void (*)(void*, void*, int);
    SetTypeHint setTypeHint =
        reinterpret_cast<SetTypeHint>(dlsym(RTLD_DEFAULT, "gtk_window_set_type_hint"));
    Realize realize = reinterpret_cast<Realize>(dlsym(RTLD_DEFAULT, "gtk_widget_realize"));
    GetWindow getWindow = reinterpret_cast<GetWindow>(dlsym(RTLD_DEFAULT, "gtk_widget_get_window"));
    SetGroup setGroup = reinterpret_cast<SetGroup>(dlsym(RTLD_DEFAULT, "gdk_window_set_group"));
    Raise raise = reinterpret_cast<Raise>(dlsym(RTLD_DEFAULT, "gdk_window_raise"));
    SetKeepAbove setKeepAbove =
        reinterpret_cast<SetKeepAbove>(dlsym(RTLD_DEFAULT, "gtk_window_set_keep_above"));
    IsVisible isVisible = reinterpret_cast<IsVisible>(dlsym(RTLD_DEFAULT, "gdk_window_is_visible"));
    Restack restack = reinterpret_cast<Restack>(dlsym(RTLD_DEFAULT, "gdk_window_restack"));
    bool Ok() const {
        return setTypeHint != nullptr && realize != nullptr && getWindow != nullptr &&
               setGroup != nullptr && raise != nullptr && setKeepAbove != nullptr &&
               isVisible != nullptr && restack != nullptr;
    }
};

const Gtk& Toolkit() {
    static const Gtk gtk;
    return gtk;
}

// GDK's window type hint of a notification.
constexpr int kNotificationTypeHint = 11;

// The notice windows that exist, and the modal dialogs open now, in the
// order they opened (a dialog may be told twice: the toolkit's file dialog
// runs the dialogs' own modal loop in its own). A dialog is held weakly: one
// whose modal run another hook answered without showing it is never told
// ended, and is forgotten once it is destroyed.
std::vector<wxTopLevelWindow*>& Notices() {
    static std::vector<wxTopLevelWindow*> notices;
    return notices;
}

std::vector<wxWeakRef<wxDialog>>& OpenModalDialogs() {
    static std::vector<wxWeakRef<wxDialog>> dialogs;
    return dialogs;
}

// The open modal dialogs, without those destroyed since.
std::vector<wxWeakRef<wxDialog>>& LiveModalDialogs() {
    std::vector<wxWeakRef<wxDialog>>& dialogs = OpenModalDialogs();
    dialogs.erase(std::remove_if(dialogs.begin(), dialogs.end(),
                                 [](const wxWeakRef<wxDialog>& dialog) { return !dialog; }),
                  dialogs.end());
    return dialogs;
}

void* GdkWindowOf(const wxTopLevelWindow& window) {
    const Gtk& gtk = Toolkit();
    return window.GetHandle() != nullptr ? gtk.getWindow(window.GetHandle()) : nullptr;
}

// The X window of the modal dialog opened last that is on the screen.
void* ShownModalDialog() {
    const Gtk& gtk = Toolkit();
    const std::vector<wxWeakRef<wxDialog>>& dialogs = LiveModalDialogs();
    for (auto dialog = dialogs.rbegin(); dialog != dialogs.rend(); ++dialog) {
        void* window = GdkWindowOf(**dialog);
        if (window != nullptr && gtk.isVisible(window) != 0) {
            return window;
        }
    }
    return nullptr;
}

// A window manager keeps a notice kept above the others above every window
// of its layer, a dialog included: it is kept so only while no modal dialog
// is open. Without a window manager only the stacking asked for counts.
void PlaceInStack(wxTopLevelWindow& notice) {
    const Gtk& gtk = Toolkit();
    void* window = GdkWindowOf(notice);
    if (window == nullptr) {
        return;
    }
    if (void* dialog = ShownModalDialog(); dialog != nullptr) {
        gtk.restack(window, dialog, 0);
    } else {
        gtk.raise(window);
    }
}

class ModalDialogsAboveNotices : public wxModalDialogHook {
protected:
    int Enter(wxDialog* dialog) override {
        OpenModalDialogs().emplace_back(dialog);
        // The dialog shows after this: above the notices, which the window
        // manager no longer keeps above it.
        const Gtk& gtk = Toolkit();
        for (wxTopLevelWindow* notice : Notices()) {
            gtk.setKeepAbove(notice->GetHandle(), 0);
        }
        return wxID_NONE;
    }

    void Exit(wxDialog* dialog) override {
        std::vector<wxWeakRef<wxDialog>>& dialogs = LiveModalDialogs();
        const auto last = std::find_if(
            dialogs.rbegin(), dialogs.rend(),
            [dialog](const wxWeakRef<wxDialog>& open) { return open.get() == dialog; });
        if (last != dialogs.rend()) {
            dialogs.erase(std::next(last).base());
        }
        if (!dialogs.empty()) {
            return;
        }
        const Gtk& gtk = Toolkit();
        for (wxTopLevelWindow* notice : Notices()) {
            gtk.setKeepAbove(notice->GetHandle(), 1);
            if (notice->IsShown()) {
                PlaceInStack(*notice);
            }
        }
    }
};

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
    Notices().push_back(&window);
    window.Bind(wxEVT_DESTROY, [&window](wxWindowDestroyEvent& event) {
        if (event.GetEventObject() == &window) {
            std::vector<wxTopLevelWindow*>& notices = Notices();
            notices.erase(std::remove(notices.begin(), notices.end(), &window), notices.end());
        }
        event.Skip();
    });
}

void ShowInStack(wxTopLevelWindow& window) {
    const Gtk& gtk = Toolkit();
    if (!gtk.Ok() || window.GetHandle() == nullptr) {
        window.Show();
        return;
    }
    // Told before the window shows, so that a window manager places it so.
    gtk.setKeepAbove(window.GetHandle(), LiveModalDialogs().empty() ? 1 : 0);
    window.Show();
    PlaceInStack(window);
}

void KeepModalDialogsAboveNotices() {
    static ModalDialogsAboveNotices hook;
    static bool registered = false;
    if (!registered && Toolkit().Ok()) {
        registered = true;
        hook.Register();
    }
}

}  // namespace kvagent::notice
