"""D-Bus helpers on the session's private bus (python3-gi's Gio)."""

import subprocess

from .errors import HarnessError
from .util import require_program, wait_until

try:
    import gi
    gi.require_version("Gio", "2.0")
    from gi.repository import Gio, GLib
except (ImportError, ValueError):  # pragma: no cover - depends on the machine
    Gio = GLib = None

BUS = "org.freedesktop.DBus"
BUS_PATH = "/org/freedesktop/DBus"


class Bus:
    """A client connection to one bus address.

        bus.wait_name("org.freedesktop.Notifications", timeout=10)
        bus.call(name, "/org/x", "org.x.Iface", "Method", "(ass)", (["a"], ), timeout=5)
        bus.introspect(name, "/org/x")   -> XML text
    """

    def __init__(self, address):
        if Gio is None:
            raise HarnessError("the D-Bus helpers need python3-gi (Debian package python3-gi) for /usr/bin/python3")
        self.address = address
        flags = (Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT
                 | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION)
        try:
            self.conn = Gio.DBusConnection.new_for_address_sync(address, flags, None, None)
        except GLib.Error as exc:
            raise HarnessError("cannot connect to the session bus %s: %s" % (address, exc.message)) from exc

    def close(self):
        if self.conn is not None:
            try:
                self.conn.close_sync(None)
            except GLib.Error:
                pass
            self.conn = None

    @property
    def unique_name(self):
        return self.conn.get_unique_name()

    def call(self, dest, path, iface, method, signature=None, args=(), timeout=10.0, reply_type=None):
        """Calls a method; returns the reply's values unpacked to Python (a tuple).

        Raises DBusCallError (with .name, the D-Bus error name) when the call fails."""
        params = GLib.Variant(signature, tuple(args)) if signature else None
        rtype = GLib.VariantType.new(reply_type) if reply_type else None
        try:
            reply = self.conn.call_sync(dest, path, iface, method, params, rtype,
                                        Gio.DBusCallFlags.NO_AUTO_START, int(timeout * 1000), None)
        except GLib.Error as exc:
            raise DBusCallError(exc) from None
        return reply.unpack() if reply is not None else ()

    def name_owner(self, name):
        try:
            return self.call(BUS, BUS_PATH, BUS, "GetNameOwner", "(s)", (name,))[0]
        except DBusCallError as exc:
            if exc.name == "org.freedesktop.DBus.Error.NameHasNoOwner":
                return None
            raise

    def list_names(self):
        return list(self.call(BUS, BUS_PATH, BUS, "ListNames")[0])

    def wait_name(self, name, timeout=10.0):
        """Waits until someone owns `name`; returns the owner's unique name."""
        return wait_until(lambda: self.name_owner(name), timeout, message="an owner of %s" % name)

    def wait_name_gone(self, name, timeout=10.0):
        wait_until(lambda: self.name_owner(name) is None, timeout, message="%s to be released" % name)

    def introspect(self, dest, path="/"):
        return self.call(dest, path, "org.freedesktop.DBus.Introspectable", "Introspect")[0]

    def node_info(self, dest, path="/"):
        return Gio.DBusNodeInfo.new_for_xml(self.introspect(dest, path))

    def get_property(self, dest, path, iface, prop):
        return self.call(dest, path, "org.freedesktop.DBus.Properties", "Get", "(ss)", (iface, prop))[0]


class DBusCallError(HarnessError):
    """A failed call; .name is the D-Bus error name (None for local failures)."""

    def __init__(self, gerror):
        self.name = Gio.DBusError.get_remote_error(gerror) if Gio.DBusError.is_remote_error(gerror) else None
        self.gerror = gerror
        super().__init__(gerror.message)


def gdbus(env, *args, timeout=15.0):
    """Runs `gdbus ARGS...` on the session bus given by env; returns its stdout.
    Raises HarnessError with gdbus's stderr when it fails."""
    exe = require_program("gdbus", "libglib2.0-bin")
    r = subprocess.run([exe] + [str(a) for a in args], env=env, stdin=subprocess.DEVNULL,
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=timeout)
    if r.returncode != 0:
        raise HarnessError("gdbus %s failed (%d): %s" % (" ".join(map(str, args)), r.returncode,
                                                         r.stderr.decode(errors="replace").strip()))
    return r.stdout.decode(errors="replace")
