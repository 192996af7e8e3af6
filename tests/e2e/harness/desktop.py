"""Handles for the desktop services a test's session bus may need: the tests' notification
server (ormi_test_notification_server) and the tray watcher of desktop_services.py."""

import json
import os
import sys

from .dbus import DBusCallError
from .errors import HarnessError
from .util import wait_until

_SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "desktop_services.py")

# What the bus answers about an object that has gone away: its program left the
# bus, or it took the object (or the interface) off.
_VANISHED = frozenset({
    "org.freedesktop.DBus.Error.ServiceUnknown",
    "org.freedesktop.DBus.Error.NameHasNoOwner",
    "org.freedesktop.DBus.Error.UnknownObject",
    "org.freedesktop.DBus.Error.UnknownInterface",
    "org.freedesktop.DBus.Error.UnknownMethod",
})


def vanished(exc):
    """Whether a failed bus call failed because its object is no longer there."""
    return isinstance(exc, DBusCallError) and exc.name in _VANISHED


def _read_jsonl(path):
    try:
        with open(path) as fh:
            return [json.loads(line) for line in fh if line.strip()]
    except FileNotFoundError:
        return []


def _matches(pred, item):
    if pred is None:
        return True
    if isinstance(pred, dict):
        return all(k in item and item[k] == v for k, v in pred.items())
    return bool(pred(item))


def _notification_server():
    """The test build's ormi_test_notification_server: under ORMI_BUILD_DIR, else beside
    ORMI_FIXTURES (<build>/fixtures)."""
    build = os.environ.get("ORMI_BUILD_DIR")
    if not build and os.environ.get("ORMI_FIXTURES"):
        build = os.path.dirname(os.path.normpath(os.environ["ORMI_FIXTURES"]))
    path = os.path.join(build or "", "tests", "bin", "ormi_test_notification_server")
    if not build or not os.access(path, os.X_OK):
        raise HarnessError("no notification server at %r: set ORMI_BUILD_DIR to the test build" % path)
    return path


def _start(session, name, bus_name, argv, after_log=()):
    """Runs argv + [LOG] + after_log on the session's bus until it owns bus_name; returns it and LOG."""
    log = os.path.join(session.log_dir, name + ".jsonl")
    proc = session.spawn(list(argv) + [log] + list(after_log), name=name)
    proc.wait_output("ready", timeout=15, stream="stdout")
    session.bus.wait_name(bus_name, timeout=5)
    return proc, log


class NotificationServer:
    """org.freedesktop.Notifications on the session bus, recording every Notify call.

    Each notification is a dict: id, sender, app_name, replaces_id, app_icon,
    summary, body, actions, hints, expire_timeout. A silent server records the
    calls and never answers them."""

    def __init__(self, session, silent=False):
        self.session = session
        self.process, self.log = _start(session, "notifications", "org.freedesktop.Notifications",
                                        [_notification_server()], ["--silent"] if silent else [])

    def notifications(self):
        return _read_jsonl(self.log)

    def wait_notification(self, pred=None, timeout=10.0, since=0):
        """The first notification (index >= since) matching pred: None, a dict of
        required key/values (e.g. {"summary": "ORMI"}), or a callable."""
        def find():
            for n in self.notifications()[since:]:
                if _matches(pred, n):
                    return n
            return None
        return wait_until(find, timeout, message="a notification matching %r" % (pred,))


class TrayWatcher:
    """org.kde.StatusNotifierWatcher on the session bus, so the shell's tray item registers.

    wait_item() -> {"sender", "service", "bus_name", "path"}; menu()/click() drive
    the item's com.canonical.dbusmenu menu as a tray host would."""

    def __init__(self, session, host=True):
        self.session = session
        self.process, self.log = _start(session, "tray-watcher", "org.kde.StatusNotifierWatcher",
                                        [sys.executable, _SCRIPT, "--watcher"], [] if host else ["--no-host"])

    def items(self):
        return _read_jsonl(self.log)

    def wait_item(self, pred=None, timeout=15.0):
        """The first registered item that is still on the bus and matches pred (None, a dict of
        required registration values, or a callable that may read the item's properties).

        The watcher keeps every registration, also of items that have gone since (a page's tray
        removed again, a program that ended): such an item is none of the ones wanted, even
        when pred fails on it because it no longer answers."""
        def find():
            for item in self.items():
                try:
                    if self.on_bus(item) and _matches(pred, item):
                        return item
                except DBusCallError as exc:
                    if not vanished(exc):
                        raise
            return None
        return wait_until(find, timeout, message="a tray item to register")

    def own_items(self):
        """The registrations this watcher process received (a restarted watcher's log holds the
        earlier one's too)."""
        return [i for i in self.items() if i.get("watcher") == self.process.pid]

    def call_item(self, item, method, signature=None, args=None, timeout=10):
        """Calls a method of the item's org.kde.StatusNotifierItem as a tray host does:
        call_item(item, "Activate", "(ii)", (0, 0))."""
        return self.session.bus.call(item["bus_name"], item["path"], "org.kde.StatusNotifierItem", method,
                                     signature, args or (), timeout=timeout)

    def on_bus(self, item):
        """Whether the item still answers on the bus."""
        try:
            self.item_property(item, "Id")
            return True
        except DBusCallError as exc:
            if vanished(exc):
                return False
            raise

    def item_property(self, item, name):
        return self.session.bus.get_property(item["bus_name"], item["path"], "org.kde.StatusNotifierItem", name)

    def menu(self, item=None):
        """The item's menu entries, flattened: dicts with id, label and the other dbusmenu properties."""
        item = item or self.wait_item()
        menu_path = self.item_property(item, "Menu")
        _rev, layout = self.session.bus.call(item["bus_name"], menu_path, "com.canonical.dbusmenu", "GetLayout",
                                             "(iias)", (0, -1, []))
        out = []

        def walk(node):
            node_id, props, children = node
            if node_id != 0:
                entry = dict(props)
                entry["id"] = node_id
                out.append(entry)
            for child in children:
                walk(child)

        walk(layout)
        return out

    def click(self, label, item=None):
        """Activates the menu entry with this label, as a tray host does on a click."""
        from gi.repository import GLib
        item = item or self.wait_item()
        entries = self.menu(item)
        for entry in entries:
            if entry.get("label") == label:
                menu_path = self.item_property(item, "Menu")
                try:
                    self.session.bus.call(item["bus_name"], menu_path, "com.canonical.dbusmenu", "Event", "(isvu)",
                                          (entry["id"], "clicked", GLib.Variant("i", 0), 0))
                except DBusCallError as exc:
                    # An entry that ends its program (a "Quit") may end it before the
                    # reply is sent: the click arrived when its owner has left the bus.
                    if exc.name != "org.freedesktop.DBus.Error.NoReply" or self.session.bus.name_owner(item["bus_name"]):
                        raise
                return entry
        raise LookupError("no menu entry %r; the menu has %r" % (label, [e.get("label") for e in entries]))
