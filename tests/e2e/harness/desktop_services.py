#!/usr/bin/python3
"""Desktop services a test's session bus may need, served for real over D-Bus.

    desktop_services.py [--notifications LOG] [--watcher LOG]

--notifications: a notification server (org.freedesktop.Notifications) that
    appends each Notify call to LOG as one JSON object per line.
--watcher: a StatusNotifierWatcher (org.kde.StatusNotifierWatcher) that
    appends each registered tray item to LOG as one JSON object per line and
    reports a registered host, so tray libraries show their items.

Each object is exported before its bus name is requested, so once the name is
visible its methods answer. Prints "ready" when all names are owned.
"""

import argparse
import json
import sys

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

NOTIFICATIONS_XML = """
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
    <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
    <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
  </interface>
</node>
"""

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


class Notifications:
    """With answer=False a Notify call is logged and never answered (a hung server)."""

    def __init__(self, conn, log, answer=True):
        self.conn, self.log, self.next_id = conn, log, 1
        self.answer, self.unanswered = answer, []

    def call(self, _conn, sender, path, iface, method, params, invocation):
        if method == "Notify":
            app, replaces, icon, summary, body, actions, hints, timeout = params.unpack()
            nid = replaces or self.next_id
            if not replaces:
                self.next_id += 1
            self.log.write({"id": nid, "sender": sender, "app_name": app, "replaces_id": replaces,
                            "app_icon": icon, "summary": summary, "body": body, "actions": list(actions),
                            "hints": _plain(hints), "expire_timeout": timeout})
            if self.answer:
                invocation.return_value(GLib.Variant("(u)", (nid,)))
            else:
                self.unanswered.append(invocation)
        elif method == "CloseNotification":
            (nid,) = params.unpack()
            self.conn.emit_signal(None, path, iface, "NotificationClosed", GLib.Variant("(uu)", (nid, 3)))
            invocation.return_value(None)
        elif method == "GetCapabilities":
            invocation.return_value(GLib.Variant("(as)", (["body", "actions"],)))
        elif method == "GetServerInformation":
            invocation.return_value(GLib.Variant("(ssss)", ("ormi-test-notifications", "ORMI tests", "1", "1.2")))


class Watcher:
    def __init__(self, conn, log):
        self.conn, self.log, self.items = conn, log, []

    def call(self, _conn, sender, path, iface, method, params, invocation):
        (service,) = params.unpack()
        if method == "RegisterStatusNotifierItem":
            # Items register either a bus name or an object path on their own connection.
            item_path = service if service.startswith("/") else "/StatusNotifierItem"
            bus_name = sender if service.startswith("/") else service
            key = bus_name + item_path
            if key not in self.items:
                self.items.append(key)
            self.log.write({"sender": sender, "service": service, "bus_name": bus_name, "path": item_path})
            self.conn.emit_signal(None, path, iface, "StatusNotifierItemRegistered", GLib.Variant("(s)", (key,)))
        invocation.return_value(None)

    def get_property(self, _conn, _sender, _path, _iface, name):
        if name == "RegisteredStatusNotifierItems":
            return GLib.Variant("as", self.items)
        if name == "IsStatusNotifierHostRegistered":
            return GLib.Variant("b", True)
        if name == "ProtocolVersion":
            return GLib.Variant("i", 0)
        return None


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--notifications")
    parser.add_argument("--watcher")
    parser.add_argument("--silent", action="store_true", help="never answer Notify")
    args = parser.parse_args()
    conn = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    loop = GLib.MainLoop()
    wanted = []
    keep = []

    if args.notifications:
        svc = Notifications(conn, Log(args.notifications), answer=not args.silent)
        info = Gio.DBusNodeInfo.new_for_xml(NOTIFICATIONS_XML).interfaces[0]
        conn.register_object("/org/freedesktop/Notifications", info, svc.call, None, None)
        wanted.append("org.freedesktop.Notifications")
        keep.append(svc)
    if args.watcher:
        svc = Watcher(conn, Log(args.watcher))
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
