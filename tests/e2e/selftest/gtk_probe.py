#!/usr/bin/python3
"""A tiny GTK window for the harness's self-test.

    gtk_probe.py TITLE MIN_W MIN_H [--undecorated]

Prints one line per event it sees on stdout: "ready", "delete", "iconified",
"deiconified", "maximized", "unmaximized". The window stays open after a close
request (like the shell's main window) until the third one.
"""

import sys

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("Gdk", "3.0")
from gi.repository import Gdk, Gtk  # noqa: E402


def say(line):
    print(line, flush=True)


def main():
    title, min_w, min_h = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    win = Gtk.Window(title=title)
    win.set_size_request(min_w, min_h)
    win.set_default_size(min_w + 200, min_h + 100)
    win.add(Gtk.Label(label=title))
    if "--undecorated" in sys.argv:
        win.set_decorated(False)
    closes = {"n": 0}

    def on_delete(*_):
        closes["n"] += 1
        say("delete")
        return closes["n"] < 3  # True keeps the window

    def on_state(_w, event):
        changed, now = event.changed_mask, event.new_window_state
        if changed & Gdk.WindowState.ICONIFIED:
            say("iconified" if now & Gdk.WindowState.ICONIFIED else "deiconified")
        if changed & Gdk.WindowState.MAXIMIZED:
            say("maximized" if now & Gdk.WindowState.MAXIMIZED else "unmaximized")
        return False

    win.connect("delete-event", on_delete)
    win.connect("window-state-event", on_state)
    win.connect("destroy", Gtk.main_quit)
    win.connect("map-event", lambda *_: say("ready") or False)
    win.show_all()
    Gtk.main()


if __name__ == "__main__":
    main()
