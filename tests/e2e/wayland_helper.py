"""Helpers of the Wayland end-to-end test, run with Debian's Python (GTK 3
and GIO through python3-gi):

  wayland_helper.py reader [fullscreen]
                             a native Wayland GTK window that prints its
                             focus changes and every key it receives
  wayland_helper.py colours  a native full-screen window filled with red;
                             each Right key changes it to the next colour
                             (green, blue, red, …); prints its focus changes
                             and each colour once it is drawn
  wayland_helper.py person   the person at the desktop: a keyboard of the
                             compositor's own remote-desktop interface
                             (org.gnome.Mutter.RemoteDesktop), which stays on
                             the seat until its input ends; each line of input
                             is chords to press, separated by blanks, a chord
                             hexadecimal keysyms joined by "+" (A+B presses A,
                             then B, releases B, then A)
"""

import sys
import time

import gi

gi.require_version("Gdk", "3.0")
gi.require_version("Gtk", "3.0")
from gi.repository import Gdk, Gio, GLib, Gtk  # noqa: E402


def say(*words):
    print(f"{time.monotonic():.6f}", *words, flush=True)


def reader(fullscreen):
    window = Gtk.Window(title="key reader")
    window.set_default_size(400, 300)

    def on_key(_widget, event, kind):
        say(kind, Gdk.keyval_name(event.keyval))
        return True

    window.connect("key-press-event", on_key, "press")
    window.connect("key-release-event", on_key, "release")
    window.connect("focus-in-event", lambda *_: say("focus-in"))
    window.connect("focus-out-event", lambda *_: say("focus-out"))
    window.connect("destroy", Gtk.main_quit)
    window.show_all()
    if fullscreen:
        window.fullscreen()
    say("display", type(Gdk.Display.get_default()).__name__)
    Gtk.main()


COLOURS = ["red", "green", "blue"]


def colours():
    window = Gtk.Window(title="colours")
    # The colour is the window's style (cairo's Python binding is not needed).
    css = Gtk.CssProvider()
    css.load_from_data(b"".join(b"window.%s { background: %s; }" % (name.encode(), name.encode())
                                for name in COLOURS))
    Gtk.StyleContext.add_provider_for_screen(Gdk.Screen.get_default(), css,
                                             Gtk.STYLE_PROVIDER_PRIORITY_APPLICATION)
    shown = {"index": 0, "told": None}
    window.get_style_context().add_class(COLOURS[0])

    def on_painted(_clock):
        # Told once a frame with it has been painted.
        if shown["told"] != shown["index"]:
            shown["told"] = shown["index"]
            say("colour", COLOURS[shown["index"]])

    def on_key(_widget, event):
        say("press", Gdk.keyval_name(event.keyval))
        if event.keyval == Gdk.KEY_Right:
            style = window.get_style_context()
            style.remove_class(COLOURS[shown["index"]])
            shown["index"] = (shown["index"] + 1) % len(COLOURS)
            style.add_class(COLOURS[shown["index"]])
        return True

    window.connect("key-press-event", on_key)
    window.connect("focus-in-event", lambda *_: say("focus-in"))
    window.connect("focus-out-event", lambda *_: say("focus-out"))
    window.connect("destroy", Gtk.main_quit)
    window.connect("realize", lambda *_: window.get_frame_clock().connect("after-paint", on_painted))
    window.show_all()
    window.fullscreen()
    Gtk.main()


def person():
    bus = Gio.bus_get_sync(Gio.BusType.SESSION)
    name = "org.gnome.Mutter.RemoteDesktop"

    def call(path, interface, method, args=None):
        return bus.call_sync(name, path, interface, method, args, None, Gio.DBusCallFlags.NONE, 10000, None)

    session = call("/org/gnome/Mutter/RemoteDesktop", name, "CreateSession").unpack()[0]
    call(session, name + ".Session", "Start")

    def key(keysym, pressed):
        call(session, name + ".Session", "NotifyKeyboardKeysym", GLib.Variant("(ub)", (keysym, pressed)))

    # The compositor adds the virtual keyboard as the session starts and
    # drops what comes before it is in place: a bare Shift first.
    key(0xFFE1, True)
    key(0xFFE1, False)
    say("ready")
    for count, line in enumerate(sys.stdin, start=1):
        for chord in line.split():
            keys = [int(keysym, 16) for keysym in chord.split("+")]
            for keysym in keys:
                key(keysym, True)
            for keysym in reversed(keys):
                key(keysym, False)
        say("pressed", count)
    call(session, name + ".Session", "Stop")


if __name__ == "__main__":
    if sys.argv[1] == "reader":
        reader(sys.argv[2:] == ["fullscreen"])
    elif sys.argv[1] == "colours":
        colours()
    elif sys.argv[1] == "person":
        person()
    else:
        sys.exit(f"unknown role {sys.argv[1]}")
