#!/usr/bin/python3
"""Desktop services a test's session bus may need, served for real over D-Bus.

    desktop_services.py --watcher LOG [--no-host]

--watcher: a StatusNotifierWatcher (org.kde.StatusNotifierWatcher) that
    appends each registered tray item to LOG as one JSON object per line (with
    the watcher's own process id, so a restarted watcher's entries are told
    apart) and reports a registered host, so tray libraries show their items.
--no-host: the watcher reports no registered host, as a watcher whose panel
    has gone does.

The notification server is the tests' own C++ one (tests/notifications,
ormi_test_notification_server), which harness/desktop.py starts.

Each object is exported before its bus name is requested, so once the name is
visible its methods answer. Prints "ready" when all names are owned.
"""

import argparse
import json
import os
import sys

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

WATCHER_XML = """
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>
"""


def _plain(value):
    """A GLib-unpacked value made JSON-friendly."""
    if isinstance(value, (bytes, bytearray)):
        return list(value)
    if isinstance(value, dict):
        return {str(k): _plain(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [_plain(v) for v in value]
    return value


class Log:
    def __init__(self, path):
        self.path = path
        open(path, "a").close()

    def write(self, obj):
        with open(self.path, "a") as fh:
            fh.write(json.dumps(obj) + "\n")


class Watcher:
    def __init__(self, conn, log, host=True):
        self.conn, self.log, self.items, self.host = conn, log, [], host

    def call(self, _conn, sender, path, iface, method, params, invocation):
        (service,) = params.unpack()
        if method == "RegisterStatusNotifierItem":
            # Items register either a bus name or an object path on their own connection.
            item_path = service if service.startswith("/") else "/StatusNotifierItem"
            bus_name = sender if service.startswith("/") else service
            key = bus_name + item_path
            if key not in self.items:
                self.items.append(key)
            self.log.write({"sender": sender, "service": service, "bus_name": bus_name, "path": item_path,
                            "watcher": os.getpid()})
            self.conn.emit_signal(None, path, iface, "StatusNotifierItemRegistered", GLib.Variant("(s)", (key,)))
        invocation.return_value(None)

    def get_property(self, _conn, _sender, _path, _iface, name):
        if name == "RegisteredStatusNotifierItems":
            return GLib.Variant("as", self.items)
        if name == "IsStatusNotifierHostRegistered":
            return GLib.Variant("b", self.host)
        if name == "ProtocolVersion":
            return GLib.Variant("i", 0)
        return None


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--watcher")
    parser.add_argument("--no-host", action="store_true")
    args = parser.parse_args()
    conn = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    loop = GLib.MainLoop()
    wanted = []
    keep = []

    if args.watcher:
        svc = Watcher(conn, Log(args.watcher), host=not args.no_host)
        info = Gio.DBusNodeInfo.new_for_xml(WATCHER_XML).interfaces[0]
        conn.register_object("/StatusNotifierWatcher", info, svc.call, svc.get_property, None)
        wanted.append("org.kde.StatusNotifierWatcher")
        keep.append(svc)
    if not wanted:
        parser.error("nothing to serve")

    pending = set(wanted)

    def acquired(_conn, name):
        pending.discard(name)
        if not pending:
            print("ready", flush=True)

    def lost(_conn, name):
        print("lost %s" % name, file=sys.stderr, flush=True)
        loop.quit()

    for name in wanted:
        Gio.bus_own_name_on_connection(conn, name, Gio.BusNameOwnerFlags.DO_NOT_QUEUE, acquired, lost)
    loop.run()
    return 1


if __name__ == "__main__":
    sys.exit(main())
