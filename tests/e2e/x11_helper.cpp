// Small X11 tools for the end-to-end tests.
//   x11_helper keys              maps a window titled "key-target", prints
//                                "ready <window id>", then one line per key
//                                event: "press <keysym>" / "release <keysym>"
//   x11_helper close <window>    asks a window to close (WM_DELETE_WINDOW), as
//                                a window manager's close button does
//   x11_helper focus             prints the window that has the input focus
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

int keys(Display* display) {
    const int screen = DefaultScreen(display);
    Window window = XCreateSimpleWindow(display, RootWindow(display, screen), 20, 20, 200, 120, 0, 0,
                                        WhitePixel(display, screen));
    XStoreName(display, window, "key-target");
    XSelectInput(display, window, KeyPressMask | KeyReleaseMask | StructureNotifyMask);
    XMapWindow(display, window);
    for (;;) {
        XEvent event;
        XNextEvent(display, &event);
        if (event.type == MapNotify) break;
    }
    std::printf("ready 0x%lx\n", window);
    std::fflush(stdout);
    for (;;) {
        XEvent event;
        XNextEvent(display, &event);
        if (event.type != KeyPress && event.type != KeyRelease) continue;
        KeySym keysym = XLookupKeysym(&event.xkey, 0);
        const char* name = XKeysymToString(keysym);
        std::printf("%s %s\n", event.type == KeyPress ? "press" : "release", name ? name : "?");
        std::fflush(stdout);
    }
}

int close_window(Display* display, Window window) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(display, window, False, NoEventMask, &event);
    XSync(display, False);
    return 0;
}

int print_focus(Display* display) {
    Window focus = 0;
    int revert = 0;
    XGetInputFocus(display, &focus, &revert);
    std::printf("0x%lx\n", focus);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    Display* display = XOpenDisplay(nullptr);
    if (!display) {
        std::fprintf(stderr, "x11_helper: cannot open the display\n");
        return 2;
    }
    const std::string command = argc > 1 ? argv[1] : "";
    int status = 2;
    if (command == "keys") {
        status = keys(display);
    } else if (command == "close" && argc > 2) {
        status = close_window(display, std::strtoul(argv[2], nullptr, 0));
    } else if (command == "focus") {
        status = print_focus(display);
    } else {
        std::fprintf(stderr, "usage: x11_helper keys | close WINDOW | focus\n");
    }
    XCloseDisplay(display);
    return status;
}
