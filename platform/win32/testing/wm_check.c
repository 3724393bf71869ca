// A stand-in for the window manager's announcements that toolkits look for:
// a _NET_SUPPORTING_WM_CHECK window named on the root and on itself, and the
// root's _NET_WORKAREA (the whole screen). Prints "ready" once both are
// published, then keeps the connection (and so the window) until killed.
//
//   kv_wm_check             publish and wait
//   kv_wm_check tray-icons  print the number of icons embedded in the tray
//                           (XEmbed clients inside another window); exit 1
//                           when no tray host holds _NET_SYSTEM_TRAY_S0
//   kv_wm_check close ID    what a window manager sends when the close box
//                           of the window ID is clicked: WM_DELETE_WINDOW
//   kv_wm_check workarea X Y WIDTH HEIGHT
//                           publish another work area (a taskbar's place)
//   kv_wm_check managed     exit 0 once a window manager holds the screen
//                           (WM_S0 owned and its check window published)
//   kv_wm_check frame ID    print "X Y WIDTH HEIGHT" of the window as shown:
//                           the frame a window manager put it in, with its
//                           caption and borders (the window itself without)
//   kv_wm_check above A B   exit 0 when window A shows above window B (their
//                           top-level ancestors, the frames a window manager
//                           puts them in, in the root's stacking order)
//   kv_wm_check tooltips    print "X Y WIDTH HEIGHT" of each tooltip shown (a
//                           viewable window of the tooltip type), one a line
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

// Counts the viewable windows below `window` that carry _XEMBED_INFO: the
// tray's icons, each embedded (reparented) into a socket of the tray host.
static int CountEmbedded(Display* display, Window window, Atom xembedInfo, int depth) {
    Window root, parent, *children = NULL;
    unsigned int count = 0;
    int found = 0;
    if (depth > 8 || !XQueryTree(display, window, &root, &parent, &children, &count)) {
        return 0;
    }
    for (unsigned int i = 0; i < count; ++i) {
        XWindowAttributes attributes;
        Atom type = None;
        int format = 0;
        unsigned long items = 0, after = 0;
        unsigned char* data = NULL;
        if (depth > 0 && XGetWindowAttributes(display, children[i], &attributes) &&
            attributes.map_state == IsViewable &&
            XGetWindowProperty(display, children[i], xembedInfo, 0, 2, False, AnyPropertyType,
                               &type, &format, &items, &after, &data) == Success &&
            type != None) {
            ++found;
        }
        if (data != NULL) {
            XFree(data);
        }
        found += CountEmbedded(display, children[i], xembedInfo, depth + 1);
    }
    if (children != NULL) {
        XFree(children);
    }
    return found;
}

static int TrayIcons(Display* display) {
    Atom selection = XInternAtom(display, "_NET_SYSTEM_TRAY_S0", False);
    if (XGetSelectionOwner(display, selection) == None) {
        return -1;
    }
    // Windows the tray host embedded are below the root's children (depth > 0).
    return CountEmbedded(display, DefaultRootWindow(display),
                         XInternAtom(display, "_XEMBED_INFO", False), 0);
}

// The WM_PROTOCOLS message asking the window to close, as a window manager
// sends it for a click on the close box of the window's frame.
static int AskToClose(Display* display, Window window) {
    XEvent event;
    memset(&event, 0, sizeof event);
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = (long)XInternAtom(display, "WM_DELETE_WINDOW", False);
    event.xclient.data.l[1] = CurrentTime;
    if (!XSendEvent(display, window, False, NoEventMask, &event)) {
        return 1;
    }
    XSync(display, False);
    return 0;
}

// Whether a window manager runs: the screen's WM_S0 selection has an owner
// and the root names its check window.
static int Managed(Display* display) {
    Atom selection = XInternAtom(display, "WM_S0", False);
    if (XGetSelectionOwner(display, selection) == None) {
        return 1;
    }
    Atom type = None;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = NULL;
    int found =
        XGetWindowProperty(display, DefaultRootWindow(display),
                           XInternAtom(display, "_NET_SUPPORTING_WM_CHECK", False), 0, 1, False,
                           XA_WINDOW, &type, &format, &items, &after, &data) == Success &&
        items == 1;
    if (data != NULL) {
        XFree(data);
    }
    return found ? 0 : 1;
}

// The root's child that holds `window` (the window itself when nobody
// reparented it); None when the window is gone.
static Window TopLevelOf(Display* display, Window window) {
    Window root = DefaultRootWindow(display);
    for (int depth = 0; depth < 16; ++depth) {
        Window rootReturn, parent, *children = NULL;
        unsigned int count = 0;
        if (!XQueryTree(display, window, &rootReturn, &parent, &children, &count)) {
            return None;
        }
        if (children != NULL) {
            XFree(children);
        }
        if (parent == root || parent == None) {
            return window;
        }
        window = parent;
    }
    return None;
}

// Exit 0 when A is stacked above B, 1 when below, 2 when either is gone.
static int StackedAbove(Display* display, Window a, Window b) {
    Window topA = TopLevelOf(display, a), topB = TopLevelOf(display, b);
    if (topA == None || topB == None) {
        return 2;
    }
    Window rootReturn, parent, *children = NULL;
    unsigned int count = 0;
    if (!XQueryTree(display, DefaultRootWindow(display), &rootReturn, &parent, &children, &count)) {
        return 2;
    }
    // The root's children come bottom first.
    int placeA = -1, placeB = -1;
    for (unsigned int i = 0; i < count; ++i) {
        if (children[i] == topA) {
            placeA = (int)i;
        }
        if (children[i] == topB) {
            placeB = (int)i;
        }
    }
    if (children != NULL) {
        XFree(children);
    }
    if (placeA < 0 || placeB < 0) {
        return 2;
    }
    return placeA > placeB ? 0 : 1;
}

// Prints the rectangle of each viewable child of the root whose window type
// is the tooltip's.
static int PrintTooltips(Display* display) {
    Atom windowType = XInternAtom(display, "_NET_WM_WINDOW_TYPE", False);
    Atom tooltip = XInternAtom(display, "_NET_WM_WINDOW_TYPE_TOOLTIP", False);
    Window rootReturn, parent, *children = NULL;
    unsigned int count = 0;
    if (!XQueryTree(display, DefaultRootWindow(display), &rootReturn, &parent, &children, &count)) {
        return 1;
    }
    for (unsigned int i = 0; i < count; ++i) {
        XWindowAttributes attributes;
        Atom type = None;
        int format = 0;
        unsigned long items = 0, after = 0;
        unsigned char* data = NULL;
        if (XGetWindowAttributes(display, children[i], &attributes) &&
            attributes.map_state == IsViewable &&
            XGetWindowProperty(display, children[i], windowType, 0, 8, False, XA_ATOM, &type,
                               &format, &items, &after, &data) == Success &&
            data != NULL) {
            for (unsigned long j = 0; j < items; ++j) {
                if (((Atom*)data)[j] == tooltip) {
                    printf("%d %d %d %d\n", attributes.x, attributes.y, attributes.width,
                           attributes.height);
                    break;
                }
            }
        }
        if (data != NULL) {
            XFree(data);
        }
    }
    if (children != NULL) {
        XFree(children);
    }
    return 0;
}

int main(int argc, char** argv) {
    Display* display = XOpenDisplay(NULL);
    if (display == NULL) {
        fprintf(stderr, "kv_wm_check: cannot open the display\n");
        return 2;
    }
    if (argc > 1 && strcmp(argv[1], "tray-icons") == 0) {
        int icons = TrayIcons(display);
        XCloseDisplay(display);
        if (icons < 0) {
            return 1;
        }
        printf("%d\n", icons);
        return 0;
    }
    if (argc > 2 && strcmp(argv[1], "close") == 0) {
        int result = AskToClose(display, (Window)strtoul(argv[2], NULL, 0));
        XCloseDisplay(display);
        return result;
    }
    if (argc == 2 && strcmp(argv[1], "managed") == 0) {
        int result = Managed(display);
        XCloseDisplay(display);
        return result;
    }
    if (argc == 3 && strcmp(argv[1], "frame") == 0) {
        Window top = TopLevelOf(display, (Window)strtoul(argv[2], NULL, 0));
        XWindowAttributes attributes;
        int result = 1;
        if (top != None && XGetWindowAttributes(display, top, &attributes)) {
            printf("%d %d %d %d\n", attributes.x, attributes.y,
                   attributes.width + 2 * attributes.border_width,
                   attributes.height + 2 * attributes.border_width);
            result = 0;
        }
        XCloseDisplay(display);
        return result;
    }
    if (argc == 4 && strcmp(argv[1], "above") == 0) {
        int result = StackedAbove(display, (Window)strtoul(argv[2], NULL, 0),
                                  (Window)strtoul(argv[3], NULL, 0));
        XCloseDisplay(display);
        return result;
    }
    if (argc == 2 && strcmp(argv[1], "tooltips") == 0) {
        int result = PrintTooltips(display);
        XCloseDisplay(display);
        return result;
    }
    if (argc == 6 && strcmp(argv[1], "workarea") == 0) {
        long area[4] = {atol(argv[2]), atol(argv[3]), atol(argv[4]), atol(argv[5])};
        XChangeProperty(display, DefaultRootWindow(display),
                        XInternAtom(display, "_NET_WORKAREA", False), XA_CARDINAL, 32,
                        PropModeReplace, (unsigned char*)area, 4);
        XCloseDisplay(display);
        return 0;
    }
    int screen = DefaultScreen(display);
    Window root = RootWindow(display, screen);
    Window check = XCreateSimpleWindow(display, root, -1, -1, 1, 1, 0, 0, 0);
    Atom supporting = XInternAtom(display, "_NET_SUPPORTING_WM_CHECK", False);
    Atom name = XInternAtom(display, "_NET_WM_NAME", False);
    Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
    Atom workarea = XInternAtom(display, "_NET_WORKAREA", False);
    Atom supported = XInternAtom(display, "_NET_SUPPORTED", False);
    XChangeProperty(display, check, supporting, XA_WINDOW, 32, PropModeReplace,
                    (unsigned char*)&check, 1);
    XChangeProperty(display, check, name, utf8, 8, PropModeReplace,
                    (const unsigned char*)"kv-wm-check", 11);
    XChangeProperty(display, root, supporting, XA_WINDOW, 32, PropModeReplace,
                    (unsigned char*)&check, 1);
    long area[4] = {0, 0, DisplayWidth(display, screen), DisplayHeight(display, screen)};
    XChangeProperty(display, root, workarea, XA_CARDINAL, 32, PropModeReplace, (unsigned char*)area,
                    4);
    Atom names[2] = {workarea, supporting};
    XChangeProperty(display, root, supported, XA_ATOM, 32, PropModeReplace, (unsigned char*)names,
                    2);
    XSync(display, False);
    printf("ready\n");
    fflush(stdout);
    for (;;) {
        pause();
    }
}
