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
  wayland_helper.py notifications
                             the desktop's notification server
                             (org.freedesktop.Notifications) as a desktop
                             shell is: it prints each notification and shows
                             no window, so none takes the keyboard focus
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


NOTIFICATIONS = """
<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
    </method>
  </interface>
</node>
"""


def notifications():
    bus = Gio.bus_get_sync(Gio.BusType.SESSION)
    ids = iter(range(1, 1 << 31))

    def on_call(_bus, _sender, _path, _interface, method, args, invocation):
        if method == "Notify":
            app, _replaces, _icon, summary, body = args.unpack()[:5]
            say("notify", repr(app), repr(summary), repr(body))
            invocation.return_value(GLib.Variant("(u)", (next(ids),)))
        elif method == "CloseNotification":
            invocation.return_value(None)
        elif method == "GetCapabilities":
            invocation.return_value(GLib.Variant("(as)", (["body", "actions"],)))
        else:
            invocation.return_value(GLib.Variant("(ssss)", ("e2e", "vavezev", "1", "1.2")))

    node = Gio.DBusNodeInfo.new_for_xml(NOTIFICATIONS)
    bus.register_object("/org/freedesktop/Notifications", node.interfaces[0], on_call)
    loop = GLib.MainLoop()
    Gio.bus_own_name_on_connection(bus, "org.freedesktop.Notifications", Gio.BusNameOwnerFlags.DO_NOT_QUEUE,
                                   lambda *_: say("ready"), lambda *_: loop.quit())
    loop.run()


if __name__ == "__main__":
    if sys.argv[1] == "reader":
        reader(sys.argv[2:] == ["fullscreen"])
    elif sys.argv[1] == "colours":
        colours()
    elif sys.argv[1] == "person":
        person()
    elif sys.argv[1] == "notifications":
        notifications()
    else:
        sys.exit(f"unknown role {sys.argv[1]}")
