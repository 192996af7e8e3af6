#!/usr/bin/python3
"""A tray item and a notification, for the harness's self-test.

Registers an application-indicator item with the menu "Open ORMI" / "Quit ORMI",
sends one notification ("Hello" / "World") through the session bus, prints
"activated LABEL" for each menu activation and exits after "Quit ORMI".
"""

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("AyatanaAppIndicator3", "0.1")
from gi.repository import AyatanaAppIndicator3 as AppIndicator  # noqa: E402
from gi.repository import Gio, GLib, Gtk  # noqa: E402


def main():
    indicator = AppIndicator.Indicator.new("ormi-probe", "dialog-information",
                                           AppIndicator.IndicatorCategory.APPLICATION_STATUS)
    indicator.set_status(AppIndicator.IndicatorStatus.ACTIVE)
    menu = Gtk.Menu()
    for label in ("Open ORMI", "Quit ORMI"):
        item = Gtk.MenuItem(label=label)

        def activated(_item, label=label):
            print("activated " + label, flush=True)
            if label == "Quit ORMI":
                Gtk.main_quit()

        item.connect("activate", activated)
        menu.append(item)
    menu.show_all()
    indicator.set_menu(menu)

    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    bus.call_sync("org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                  "org.freedesktop.Notifications", "Notify",
                  GLib.Variant("(susssasa{sv}i)", ("tray-probe", 0, "", "Hello", "World", [],
                                                   {"urgency": GLib.Variant("y", 1)}, -1)),
                  None, Gio.DBusCallFlags.NONE, 5000, None)
    print("notified", flush=True)
    Gtk.main()


if __name__ == "__main__":
    main()
