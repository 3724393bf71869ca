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
