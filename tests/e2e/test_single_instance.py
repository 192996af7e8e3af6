"""One shell per session: a later launch hands its arguments and working
directory to the running shell over the session bus and exits with status 0;
the running shell comes to the front. Also what a hostile peer on the bus can
and cannot do to it."""

import os
import socket
import struct
import sys
import threading
import time
import unittest

import harness
from harness import SessionTestCase, wait_until
from harness.startup import StartupMessages
from main_loop import main_loop_stalls

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

BUS_NAME = "dev.solvar.ormi.SingleInstance"
OBJECT_PATH = "/dev/solvar/ormi/SingleInstance"
IFACE = "org.SingleInstance.DBus"

HANDOFF_XML = """
<node>
  <interface name="org.SingleInstance.DBus">
    <method name="ExecuteCallback">
      <arg name="argv" type="as" direction="in"/>
      <arg name="cwd" type="s" direction="in"/>
    </method>
  </interface>
</node>
"""


def _connect(address):
    flags = Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION
    return Gio.DBusConnection.new_for_address_sync(address, flags, None, None)


class BusMonitor:
    """Records every message on the bus that matches `rules` (a monitor connection).

    Each message is a dict: type ("call", "return", "error", "signal"), sender,
    destination, interface, member, body (unpacked)."""

    _TYPES = {Gio.DBusMessageType.METHOD_CALL: "call", Gio.DBusMessageType.METHOD_RETURN: "return",
              Gio.DBusMessageType.ERROR: "error", Gio.DBusMessageType.SIGNAL: "signal"}

    def __init__(self, address, rules):
        self._lock = threading.Lock()
        self._messages = []
        self.conn = _connect(address)
        self.conn.add_filter(self._filter)
        self.conn.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus.Monitoring",
                            "BecomeMonitor", GLib.Variant("(asu)", (rules, 0)), None,
                            Gio.DBusCallFlags.NONE, 5000, None)

    def _filter(self, conn, message, incoming):
        # Outgoing calls and the bus's answers to them go on to GDBus; what the
        # connection sees as a monitor is recorded and dropped (a monitor never replies).
        if not incoming or (message.get_destination() == conn.get_unique_name() and
                            message.get_sender() == "org.freedesktop.DBus"):
            return message
        body = message.get_body()
        entry = {"type": self._TYPES.get(message.get_message_type(), "?"), "sender": message.get_sender(),
                 "destination": message.get_destination(), "interface": message.get_interface(),
                 "member": message.get_member(), "body": body.unpack() if body is not None else ()}
        with self._lock:
            self._messages.append(entry)
        return None

    def messages(self, **match):
        with self._lock:
            return [m for m in self._messages if all(m.get(k) == v for k, v in match.items())]

    def wait(self, timeout=10.0, **match):
        return wait_until(lambda: self.messages(**match), timeout, message="a bus message %r" % match)[0]

    def close(self):
        try:
            self.conn.close_sync(None)
        except GLib.Error:
            pass


class FakeFirstInstance:
    """Owns the shell's bus name in the test process and records each ExecuteCallback.
    With answer=False it never replies (the calls stay pending); with answer="error" it
    answers with an error. It serves no org.freedesktop.Application, as a first
    instance from before activation tokens."""

    def __init__(self, address, answer=True):
        self.calls = []
        self.answer = answer
        self._pending = []
        self._ready = threading.Event()
        self._context = GLib.MainContext.new()
        self._loop = GLib.MainLoop.new(self._context, False)
        self._address = address
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()
        if not self._ready.wait(10):
            raise harness.HarnessError("the fake first instance did not start")

    def _run(self):
        self._context.push_thread_default()
        self.conn = _connect(self._address)
        node = Gio.DBusNodeInfo.new_for_xml(HANDOFF_XML)
        self.conn.register_object(OBJECT_PATH, node.interfaces[0], self._call, None, None)
        reply = self.conn.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                    "RequestName", GLib.Variant("(su)", (BUS_NAME, 4)), None,
                                    Gio.DBusCallFlags.NONE, 5000, None)
        assert reply.unpack()[0] == 1
        self._ready.set()
        self._loop.run()
        self.conn.close_sync(None)

    def _call(self, _conn, _sender, _path, _iface, _method, params, invocation):
        self.calls.append(params.unpack())
        if self.answer == "error":
            invocation.return_dbus_error("org.freedesktop.DBus.Error.Failed", "the fake refuses")
        elif self.answer:
            invocation.return_value(None)
        else:
            self._pending.append(invocation)

    def close(self):
        self._loop.quit()
        self._thread.join(5)


def _raw_bus_message(serial, path, member, interface=None, destination=None, signature=b"", body=b""):
    """A little-endian D-Bus method call, marshalled by hand so that it can carry
    bytes no D-Bus library would send."""

    def pad(buf, n):
        return buf + b"\0" * ((-len(buf)) % n)

    fields = b""

    def field(code, typecode, value):
        nonlocal fields
        fields = pad(fields, 8) + bytes([code]) + b"\x01" + typecode + b"\0"
        if typecode == b"g":
            fields += bytes([len(value)]) + value + b"\0"
        else:
            fields = pad(fields, 4) + struct.pack("<I", len(value)) + value + b"\0"

    field(1, b"o", path.encode())
    if interface:
        field(2, b"s", interface.encode())
    field(3, b"s", member.encode())
    if destination:
        field(6, b"s", destination.encode())
    if signature:
        field(8, b"g", signature)
    head = b"l\x01\x00\x01" + struct.pack("<III", len(body), serial, len(fields)) + fields
    return pad(head, 8) + body


def _raw_strings_body(argv, cwd):
    """The body of (as argv, s cwd), strings given as bytes."""
    items = b""
    for s in argv:
        items += b"\0" * ((-len(items)) % 4) + struct.pack("<I", len(s)) + s + b"\0"
    body = struct.pack("<I", len(items)) + items
    body += b"\0" * ((-len(body)) % 4) + struct.pack("<I", len(cwd)) + cwd + b"\0"
    return body


class SecondLaunch(SessionTestCase):
    session_options = {"wm": True}

    def start_first(self, args=()):
        svc = self.session.service()
        shell = self.session.start_shell(args)
        win = self.session.x.wait_window(pid=shell.pid, name="ORMI", viewable=True, timeout=30)
        svc.wait_report({"kind": "loaded"}, timeout=30)
        owner = self.session.bus.wait_name(BUS_NAME, timeout=10)
        return svc, shell, win, owner

    def launch(self, args=(), timeout=20, cwd=None):
        """A later launch (arguments as str or bytes); returns its exit status once it has ended."""
        p = self.session.spawn([harness.shell_binary()] + list(args), cwd=cwd or self.session.home, name="later")
        return p.wait(timeout=timeout)

    def minimize(self, win):
        win.iconify()
        wait_until(win.hidden, timeout=10, message="the main window minimized")

    def assert_raised(self, win):
        wait_until(win.shown, timeout=10, message="the main window shown again")
        wait_until(win.active, timeout=10, message="the main window active")

    def test_without_arguments_raises_the_running_window_and_exits_0(self):
        svc, shell, win, owner = self.start_first()
        self.minimize(win)
        self.assertEqual(self.launch(), 0)
        self.assert_raised(win)
        self.assertTrue(shell.alive())
        self.assertEqual(self.session.bus.name_owner(BUS_NAME), owner)
        self.assertEqual(len(self.session.x.windows(wm_class="dev.solvar.ormi")), 1)
        # No page event came of it: the next one that arrives is from the next link.
        self.assertEqual(self.launch(["ormi://channel/next"]), 0)
        first_event = svc.wait_report({"kind": "deeplink"}, timeout=20)
        self.assertEqual(first_event["detail"], "ormi://channel/next")

    def test_with_a_link_raises_and_dispatches_the_page_event(self):
        svc, shell, win, _owner = self.start_first()
        requests_before, _ = svc.mark()
        self.minimize(win)
        self.assertEqual(self.launch(["ormi://channel/abc"]), 0)
        self.assert_raised(win)
        self.assertEqual(svc.wait_report({"kind": "deeplink"}, timeout=20)["detail"], "ormi://channel/abc")
        # The page stayed where it was: nothing was loaded again.
        self.assertEqual([r for r in svc.requests[requests_before:] if r.url_path == "/app"], [])
        self.assertEqual(len([r for r in svc.reports if r.get("kind") == "loaded"]), 1)

    def test_quotes_backslashes_and_markup_reach_detail_as_serialized(self):
        svc, _shell, _win, _owner = self.start_first()
        cases = [
            ("ormi://channel/it's\\a\\\\b'", "ormi://channel/it's\\a\\\\b'"),
            # What a URL cannot hold literally arrives percent-encoded, as the URL standard writes it.
            ("ormi://channel/</script><b>\u2028\"x\"", "ormi://channel/%3C/script%3E%3Cb%3E%E2%80%A8%22x%22"),
            ("ormi://x/');report({kind:'pwned'});('", "ormi://x/');report(%7Bkind:'pwned'%7D);('"),
        ]
        since = 0
        for link, detail in cases:
            self.assertEqual(self.launch([link]), 0)
            report = svc.wait_report({"kind": "deeplink"}, timeout=20, since=since)
            self.assertEqual(report["detail"], detail)
            since = svc.reports.index(report) + 1
        self.assertFalse([r for r in svc.reports if r.get("kind") == "pwned"])

    def test_argument_vectors_without_a_link_still_raise(self):
        svc, _shell, win, _owner = self.start_first()
        for args in (["ormi://channel/abc", "extra"], ["https://example.com/x"], ["--", "ormi://channel/abc"],
                     [b"ormi://channel/\xff"], ["ormi://channel/\ufffd"]):
            self.minimize(win)
            self.assertEqual(self.launch(args), 0, args)
            self.assert_raised(win)
        self.assertEqual(self.launch(["ormi://channel/last"]), 0)
        self.assertEqual(svc.wait_report({"kind": "deeplink"}, timeout=20)["detail"], "ormi://channel/last")

    def test_simultaneous_later_launches_all_hand_over(self):
        svc, shell, _win, owner = self.start_first()
        later = [self.session.start_shell(["ormi://channel/n%d" % i], name="later") for i in range(6)]
        self.assertEqual([p.wait(timeout=30) for p in later], [0] * 6)
        wait_until(lambda: len([r for r in svc.reports if r.get("kind") == "deeplink"]) >= 6, timeout=30,
                   message="six page events")
        details = sorted(r["detail"] for r in svc.reports if r.get("kind") == "deeplink")
        self.assertEqual(details, ["ormi://channel/n%d" % i for i in range(6)])
        self.assertTrue(shell.alive())
        self.assertEqual(self.session.bus.name_owner(BUS_NAME), owner)

    def test_a_launch_with_a_startup_id_raises_the_window_and_its_launch_is_completed(self):
        _svc, shell, win, _owner = self.start_first()
        messages = StartupMessages(self.session.display)
        self.addCleanup(messages.close)

        def put_away(how):
            if how == "minimized":
                self.minimize(win)
            elif how == "hidden":
                win.close()
                wait_until(lambda: not win.viewable(), timeout=10, message="the main window hidden")

        # Each launch as a launcher starts it: DESKTOP_STARTUP_ID, whose _TIME is the user's click.
        for i, how in enumerate(("shown", "minimized", "hidden")):
            with self.subTest(how):
                put_away(how)
                startup_id = "launcher-%d-ormi_TIME%d" % (i, 1000 + i)
                p = self.session.spawn([harness.shell_binary()], env={"DESKTOP_STARTUP_ID": startup_id},
                                       name="later")
                self.assertEqual(p.wait(timeout=20), 0)
                messages.wait_completed(startup_id, timeout=10)
                self.assert_raised(win)
                self.assertEqual(win.user_time(), 1000 + i)
        self.assertTrue(shell.alive())
        self.assertEqual(len(self.session.x.windows(wm_class="dev.solvar.ormi")), 1)

    def test_the_object_is_introspectable(self):
        self.start_first()
        out = self.session.gdbus("introspect", "--session", "--dest", BUS_NAME, "--object-path", OBJECT_PATH)
        self.assertIn("interface org.SingleInstance.DBus {", out)
        self.assertIn("ExecuteCallback(in  as argv,\n                      in  s cwd);", out)
        node = self.session.bus.node_info(BUS_NAME, OBJECT_PATH)
        iface = node.lookup_interface(IFACE)
        self.assertEqual([m.name for m in iface.methods], ["ExecuteCallback"])
        self.assertEqual([(a.name, a.signature) for a in iface.methods[0].in_args], [("argv", "as"), ("cwd", "s")])
        self.assertEqual(list(iface.methods[0].out_args or []), [])

    def test_a_launch_from_a_deleted_directory_sends_an_empty_cwd(self):
        self.start_first()
        monitor = BusMonitor(self.session.bus_address, ["type='method_call',interface='%s'" % IFACE])
        self.addCleanup(monitor.close)
        gone = os.path.join(self.session.tmp_dir, "gone")
        os.mkdir(gone)
        # The launch starts inside the directory, which is removed before the shell runs.
        p = self.session.spawn(["/bin/sh", "-c", 'cd "$1" && rmdir "$1" && exec "$2"', "sh", gone,
                                harness.shell_binary()], name="later")
        self.assertEqual(p.wait(timeout=20), 0)
        call = monitor.wait(member="ExecuteCallback")
        argv, cwd = call["body"]
        self.assertEqual(cwd, "")
        self.assertEqual(argv, [harness.shell_binary()])
        # From a directory that exists, it is sent as it is.
        self.assertEqual(self.launch(["ormi://channel/abc"], cwd=self.session.tmp_dir), 0)
        wait_until(lambda: len(monitor.messages(member="ExecuteCallback")) == 2, timeout=10)
        self.assertEqual(monitor.messages(member="ExecuteCallback")[1]["body"],
                         ([harness.shell_binary(), "ormi://channel/abc"], self.session.tmp_dir))


class Succession(SessionTestCase):
    session_options = {"wm": True}

    def test_simultaneous_first_launches_give_one_instance(self):
        svc = self.session.service()
        shells = [self.session.start_shell(name="shell") for _ in range(3)]

        def two_ended():
            ended = [p for p in shells if not p.alive()]
            return ended if len(ended) >= 2 else None

        ended = wait_until(two_ended, timeout=30, message="two of three launches to end")
        self.assertEqual([p.returncode for p in ended], [0, 0])
        (survivor,) = [p for p in shells if p.alive()]
        self.session.x.wait_window(pid=survivor.pid, name="ORMI", viewable=True, timeout=30)
        svc.wait_report({"kind": "loaded"}, timeout=30)
        self.assertEqual(len(self.session.x.windows(wm_class="dev.solvar.ormi")), 1)

    def test_simultaneous_launches_with_links_end_on_one_of_them(self):
        # Whichever wins, the other's link arrives while the winner starts, and is not
        # lost: as the start-up link (a handoff before the page is set up makes the later
        # link the current one) or as a page event (a handoff after that).
        svc = self.session.service()
        shells = [self.session.start_shell(["ormi://channel/%s" % c], name="shell") for c in "ab"]
        ended = wait_until(lambda: [p for p in shells if not p.alive()], timeout=30, message="one launch to end")
        self.assertEqual([p.returncode for p in ended], [0])
        (survivor,) = [p for p in shells if p.alive()]
        own, other = ("a", "b") if survivor is shells[0] else ("b", "a")
        loaded = svc.wait_report({"kind": "loaded"}, timeout=30)
        if loaded["path"] != "/app?ch=" + other:
            self.assertEqual(loaded["path"], "/app?ch=" + own)
            try:
                event = svc.wait_report({"kind": "deeplink"}, timeout=20)
            except TimeoutError:
                self.fail("the link of the launch that handed over was lost")
            self.assertEqual(event["detail"], "ormi://channel/" + other)
        self.assertEqual(len(self.session.x.windows(wm_class="dev.solvar.ormi")), 1)
        self.assertTrue(survivor.alive())

    def test_after_the_first_is_killed_the_next_launch_is_first(self):
        svc = self.session.service()
        first = self.session.start_shell()
        self.session.bus.wait_name(BUS_NAME, timeout=30)
        first.kill()
        self.session.bus.wait_name_gone(BUS_NAME, timeout=10)
        second = self.session.start_shell(["ormi://channel/after"], name="second")
        self.session.x.wait_window(pid=second.pid, name="ORMI", viewable=True, timeout=30)
        self.assertEqual(svc.wait_report({"kind": "loaded", "path": "/app?ch=after"}, timeout=30)["path"],
                         "/app?ch=after")
        self.assertTrue(second.alive())

    def test_an_exiting_instance_releases_the_name_and_its_successor_serves(self):
        # The page restarts the shell (the one way out a page may take): the old
        # process gives the name up on its way out and the new one owns it next.
        svc = self.session.service()
        svc.page("/app", """
window.addEventListener('ormi-deeplink', (e) => {
  report({kind: 'deeplink', detail: e.detail});
  if (e.detail === 'ormi://channel/restart') window.__shell.invoke('plugin:process|restart');
});
report({kind: 'loaded', path: location.pathname + location.search});
""")
        monitor = BusMonitor(self.session.bus_address, ["type='method_call',member='ReleaseName'"])
        self.addCleanup(monitor.close)
        first = self.session.start_shell()
        old_owner = self.session.bus.wait_name(BUS_NAME, timeout=30)
        svc.wait_report({"kind": "loaded"}, timeout=30)
        _, before_restart = svc.mark()
        self.assertEqual(self.session.start_shell(["ormi://channel/restart"], name="later").wait(20), 0)
        self.assertEqual(first.wait(timeout=20), 0)
        release = monitor.wait(member="ReleaseName", timeout=10)
        self.assertEqual(release["sender"], old_owner)
        self.assertEqual(release["body"], (BUS_NAME,))
        new_owner = wait_until(lambda: (lambda o: o if o and o != old_owner else None)(
            self.session.bus.name_owner(BUS_NAME)), timeout=30, message="a new owner")
        self.assertNotEqual(new_owner, old_owner)
        # Once the successor's page is up (a handoff before that would count as its start-up link):
        svc.wait_report({"kind": "loaded", "path": "/app"}, timeout=30, since=before_restart)
        _, reports = svc.mark()
        self.assertEqual(self.session.start_shell(["ormi://channel/again"], name="later").wait(20), 0)
        self.assertEqual(svc.wait_report({"kind": "deeplink", "detail": "ormi://channel/again"}, timeout=30,
                                         since=reports)["detail"], "ormi://channel/again")


class RacingPeer:
    """A peer that wants the shell's bus name: it serves the handoff object,
    asks for the name (without queueing) the moment the bus reports it free and
    every few milliseconds besides, and records each ExecuteCallback it gets."""

    def __init__(self, address):
        self.calls = []
        self.owned = False
        self.attempts = 0
        self._address = address
        self._ready = threading.Event()
        self._context = GLib.MainContext.new()
        self._loop = GLib.MainLoop.new(self._context, False)
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()
        if not self._ready.wait(10):
            raise harness.HarnessError("the racing peer did not start")

    def _grab(self, *_args):
        if self.owned:
            return False
        self.attempts += 1
        reply = self.conn.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                    "RequestName", GLib.Variant("(su)", (BUS_NAME, 4)), None,
                                    Gio.DBusCallFlags.NONE, 5000, None)
        self.owned = reply.unpack()[0] == 1
        return not self.owned

    def _owner_changed(self, _conn, _sender, _path, _iface, _signal, params, _data):
        name, _old, new = params.unpack()
        if name == BUS_NAME and not new:
            self._grab()

    def _run(self):
        self._context.push_thread_default()
        self.conn = _connect(self._address)
        node = Gio.DBusNodeInfo.new_for_xml(HANDOFF_XML)
        self.conn.register_object(OBJECT_PATH, node.interfaces[0], self._call, None, None)
        self.conn.signal_subscribe("org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged",
                                   "/org/freedesktop/DBus", BUS_NAME, Gio.DBusSignalFlags.NONE,
                                   self._owner_changed, None)
        timer = GLib.timeout_source_new(3)
        timer.set_callback(self._grab)
        timer.attach(self._context)
        self._ready.set()
        self._loop.run()
        self.conn.close_sync(None)

    def _call(self, _conn, _sender, _path, _iface, _method, params, invocation):
        self.calls.append(params.unpack())
        invocation.return_value(None)

    def close(self):
        self._loop.quit()
        self._thread.join(5)


class RestartHandover(SessionTestCase):
    """plugin:process|restart passes the name from the old process straight to
    the new one: a peer racing for it never gets it, nor the new shell's arguments."""

    session_options = {"wm": True}

    RESTART_PAGE = """
window.addEventListener('ormi-deeplink', (e) => {
  report({kind: 'deeplink', detail: e.detail});
  if (e.detail === 'ormi://channel/restart') window.__shell.invoke('plugin:process|restart');
});
report({kind: 'loaded', path: location.pathname + location.search});
"""

    def restart_while_a_peer_races(self, env=None):
        svc = self.session.service()
        svc.page("/app", self.RESTART_PAGE)
        monitor = BusMonitor(self.session.bus_address, ["type='method_call',member='ExecuteCallback'"])
        self.addCleanup(monitor.close)
        # A marker argument (no link) that the restarted shell carries too.
        first = self.session.start_shell(["--restart-marker"], env=env)
        old_owner = self.session.bus.wait_name(BUS_NAME, timeout=30)
        svc.wait_report({"kind": "loaded"}, timeout=30)
        peer = RacingPeer(self.session.bus_address)
        self.addCleanup(peer.close)
        wait_until(lambda: peer.attempts > 3, timeout=10, message="the peer racing for the name")
        _, before_restart = svc.mark()
        self.assertEqual(self.session.start_shell(["ormi://channel/restart"], name="later").wait(20), 0)
        self.assertEqual(first.wait(timeout=30), 0)
        new_owner = wait_until(lambda: (lambda o: o if o and o != old_owner else None)(
            self.session.bus.name_owner(BUS_NAME)), timeout=30, message="a new owner")
        # The new owner is the restarted shell, not the peer.
        self.assertFalse(peer.owned)
        self.assertNotEqual(new_owner, peer.conn.get_unique_name())
        pid = self.session.bus.call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                    "GetConnectionUnixProcessID", "(s)", (new_owner,))[0]
        with open("/proc/%d/cmdline" % pid, "rb") as fh:
            self.assertEqual(fh.read().split(b"\0")[1:], [b"--restart-marker", b""])
        # It runs normally: its page loads and it serves the next launch.
        svc.wait_report({"kind": "loaded", "path": "/app"}, timeout=30, since=before_restart)
        _, reports = svc.mark()
        self.assertEqual(self.session.start_shell(["ormi://channel/again"], name="later").wait(20), 0)
        svc.wait_report({"kind": "deeplink", "detail": "ormi://channel/again"}, timeout=30, since=reports)
        # Nobody got the restarted shell's arguments: not the peer, not the old shell.
        self.assertEqual(peer.calls, [])
        self.assertEqual([m for m in monitor.messages(member="ExecuteCallback")
                          if "--restart-marker" in m["body"][0]], [])
        self.assertEqual(self.session.bus.name_owner(BUS_NAME), new_owner)
        return pid

    def test_a_peer_racing_for_the_name_never_gets_it_nor_the_arguments(self):
        self.restart_while_a_peer_races()

    def test_an_empty_appimage_variable_restarts_the_executable(self):
        pid = self.restart_while_a_peer_races(env={"APPIMAGE": ""})
        self.assertEqual(os.path.realpath("/proc/%d/exe" % pid), os.path.realpath(harness.shell_binary()))


# A page that counts "ormi-deeplink" events and keeps a heartbeat through the
# main loop of the shell: a bridge call answered on the main thread, again and
# again; the longest wait between two answers is how long the main loop stood
# still. It reports when the link ormi://channel/flood-end arrives.
FLOOD_PAGE = """
const seen = [];
let beating = false, worst = 0, beats = 0;
async function heartbeat() {
  let last = performance.now();
  while (beating) {
    await window.__shell.invoke('plugin:app|version');
    const now = performance.now();
    worst = Math.max(worst, now - last);
    last = now;
    beats++;
  }
}
window.addEventListener('ormi-deeplink', (e) => {
  if (e.detail === 'ormi://channel/flood-start') {
    seen.length = 0;
    worst = 0;
    beats = 0;
    beating = true;
    heartbeat();
    report({kind: 'beating'});
    return;
  }
  if (e.detail !== 'ormi://channel/flood-end') {
    seen.push(e.detail);
    return;
  }
  beating = false;
  let order = 0;
  while (order < seen.length && seen[order] === 'ormi://channel/f' + order) order++;
  report({kind: 'flood', count: seen.length, in_order: order, worst_ms: Math.round(worst), beats});
});
report({kind: 'loaded', path: location.pathname + location.search});
"""


def send_handoff(conn, link):
    """One ExecuteCallback with `link` that wants no reply (so a flood is not held up by replies)."""
    msg = Gio.DBusMessage.new_method_call(BUS_NAME, OBJECT_PATH, IFACE, "ExecuteCallback")
    msg.set_body(GLib.Variant("(ass)", (["/usr/bin/ormi-desktop", link], "/")))
    msg.set_flags(Gio.DBusMessageFlags.NO_REPLY_EXPECTED)
    conn.send_message(msg, Gio.DBusSendMessageFlags.NONE)


class HandoffFlood(SessionTestCase):
    """A peer floods the first instance with ExecuteCallback calls (no replies
    wanted): every link still reaches the page, in order, the window is raised,
    and the main loop keeps answering meanwhile."""

    session_options = {"wm": True}
    CALLS = 50000

    def test_a_flood_of_links_is_delivered_in_order_without_freezing_the_main_loop(self):
        svc = self.session.service()
        svc.page("/app", FLOOD_PAGE)
        probe = os.path.join(self.session.dir, "main-loop.log")
        shell = self.session.start_shell(env={"ORMI_TEST_MAIN_LOOP_LOG": probe})
        win = self.session.x.wait_window(pid=shell.pid, name="ORMI", viewable=True, timeout=30)
        svc.wait_report({"kind": "loaded"}, timeout=30)
        self.session.bus.wait_name(BUS_NAME, timeout=10)
        win.iconify()
        wait_until(win.hidden, timeout=10, message="the main window minimized")
        conn = _connect(self.session.bus_address)
        self.addCleanup(conn.close_sync, None)
        send_handoff(conn, "ormi://channel/flood-start")
        svc.wait_report({"kind": "beating"}, timeout=30)
        started = time.monotonic()
        for i in range(self.CALLS):
            send_handoff(conn, "ormi://channel/f%d" % i)
        send_handoff(conn, "ormi://channel/flood-end")
        conn.flush_sync(None)
        flood = svc.wait_report({"kind": "flood"}, timeout=240)
        ended = time.monotonic()
        self.assertEqual(flood["count"], self.CALLS)
        self.assertEqual(flood["in_order"], self.CALLS)
        self.assertGreater(flood["beats"], 0)
        wait_until(win.shown, timeout=10, message="the main window shown again")
        wait_until(win.active, timeout=10, message="the main window active")
        self.assertTrue(shell.alive())
        # Measured, not asserted (speed belongs to bench/): the longest stall of
        # the main loop (the test build's heartbeat) and the longest wait of the
        # page for a bridge answer, web process included.
        gaps = main_loop_stalls(probe, started, ended)
        print("\nhandoff flood of %d calls: main loop stalled %.0f ms at most; the page waited %d ms at most "
              "for a bridge answer (%d answers)" % (self.CALLS, max(gaps or [0]), flood["worst_ms"], flood["beats"]),
              file=sys.stderr)


class LaterLaunchSide(SessionTestCase):
    """The later launch against a stand-in first instance that records its call."""

    def test_the_call_carries_argv_and_cwd_and_non_utf8_is_replaced(self):
        fake = FakeFirstInstance(self.session.bus_address)
        self.addCleanup(fake.close)
        p = self.session.spawn([harness.shell_binary(), b"ormi://channel/a\xffb"], cwd=self.session.tmp_dir,
                               name="later")
        self.assertEqual(p.wait(timeout=20), 0)
        wait_until(lambda: fake.calls, timeout=5)
        argv, cwd = fake.calls[0]
        self.assertEqual(argv, [harness.shell_binary(), "ormi://channel/a\ufffdb"])
        self.assertEqual(cwd, self.session.tmp_dir)
        self.assertEqual(self.session.x.windows(pid=p.pid), [])

    def test_a_first_instance_that_never_answers_is_waited_for_a_bounded_time(self):
        fake = FakeFirstInstance(self.session.bus_address, answer=False)
        self.addCleanup(fake.close)
        messages = StartupMessages(self.session.display)
        self.addCleanup(messages.close)
        started = time.monotonic()
        p = self.session.start_shell(env={"DESKTOP_STARTUP_ID": "never-answered_TIME7"}, name="later")
        self.assertEqual(p.wait(timeout=40), 0)
        waited = time.monotonic() - started
        self.assertEqual(len(fake.calls), 1)
        self.assertGreaterEqual(waited, 9.5)
        self.assertLess(waited, 30)
        # Nobody will present a window with its startup id: the launch completes its own.
        messages.wait_completed("never-answered_TIME7", timeout=5)

    def test_a_launch_that_cannot_hand_its_startup_id_over_completes_it(self):
        """A first instance that refuses the call, or one that takes the call but not the
        token (it serves no Activate), presents no window with it."""
        messages = StartupMessages(self.session.display)
        self.addCleanup(messages.close)
        for answer in ("error", True):
            with self.subTest(answer=answer):
                fake = FakeFirstInstance(self.session.bus_address, answer=answer)
                startup_id = "fake-%s_TIME9" % answer
                try:
                    p = self.session.start_shell(env={"DESKTOP_STARTUP_ID": startup_id}, name="later")
                    self.assertEqual(p.wait(timeout=20), 0)
                    self.assertEqual(len(fake.calls), 1)
                    messages.wait_completed(startup_id, timeout=5)
                finally:
                    fake.close()
                self.session.bus.wait_name_gone(BUS_NAME)
        # A launch without a startup id has nothing to complete.
        fake = FakeFirstInstance(self.session.bus_address, answer="error")
        self.addCleanup(fake.close)
        self.assertEqual(self.session.start_shell(name="later").wait(timeout=20), 0)
        self.assertEqual(len(fake.calls), 1)
        self.assertEqual([m.text for m in messages.messages()], ['remove: ID="fake-error_TIME9"',
                                                                 'remove: ID="fake-True_TIME9"'])


class NoBus(SessionTestCase):
    session_options = {"dbus": False}

    def test_without_a_session_bus_the_shell_runs_unprotected(self):
        svc = self.session.service()
        shell = self.session.start_shell(env={"DBUS_SESSION_BUS_ADDRESS": None})
        self.session.x.wait_window(pid=shell.pid, name="ORMI", viewable=True, timeout=30)
        svc.wait_report({"kind": "loaded"}, timeout=30)
        # Nothing to hand over to: a second launch is a second shell.
        second = self.session.start_shell(name="second")
        self.session.x.wait_window(pid=second.pid, name="ORMI", viewable=True, timeout=30)
        self.assertTrue(shell.alive() and second.alive())
        self.assertEqual(shell.stderr().strip(), "")


class HostilePeer(SessionTestCase):
    session_options = {"wm": True}

    def setUp(self):
        super().setUp()
        self.svc = self.session.service()
        self.shell = self.session.start_shell()
        self.session.x.wait_window(pid=self.shell.pid, name="ORMI", viewable=True, timeout=30)
        self.svc.wait_report({"kind": "loaded"}, timeout=30)
        self.owner = self.session.bus.wait_name(BUS_NAME, timeout=10)

    def assert_still_serving(self, link):
        self.assertTrue(self.shell.alive())
        self.assertEqual(self.session.bus.name_owner(BUS_NAME), self.owner)
        _, since = self.svc.mark()
        started = time.monotonic()
        self.assertEqual(self.session.start_shell([link], name="later").wait(30), 0)
        report = self.svc.wait_report({"kind": "deeplink", "detail": link}, timeout=30, since=since)
        self.assertEqual(report["detail"], link)
        return time.monotonic() - started

    def call(self, method, signature, args, timeout=10.0):
        try:
            self.session.bus.call(BUS_NAME, OBJECT_PATH, IFACE, method, signature, args, timeout=timeout)
            return None
        except harness.HarnessError as exc:
            return getattr(exc, "name", None)

    def test_wrong_signatures_unknown_members_and_huge_vectors_are_refused(self):
        self.assertEqual(self.call("ExecuteCallback", "(s)", ("x",)), "org.freedesktop.DBus.Error.InvalidArgs")
        self.assertEqual(self.call("ExecuteCallback", "(sas)", ("x", ["a"])), "org.freedesktop.DBus.Error.InvalidArgs")
        self.assertEqual(self.call("ExecuteCallback", "(assu)", (["a"], "b", 1)),
                         "org.freedesktop.DBus.Error.InvalidArgs")
        self.assertEqual(self.call("Quit", None, ()), "org.freedesktop.DBus.Error.UnknownMethod")
        self.assertEqual(self.call("ExecuteCallback", "(ass)", (["a"] * 100000, "")),
                         "org.freedesktop.DBus.Error.LimitsExceeded")
        self.assertEqual(self.call("ExecuteCallback", "(ass)", (["p", "ormi://channel/" + "x" * (4 << 20)], "")),
                         "org.freedesktop.DBus.Error.LimitsExceeded")
        self.assertFalse([r for r in self.svc.reports if r.get("kind") == "deeplink"])
        self.assert_still_serving("ormi://channel/after-garbage")

    def test_invalid_utf8_on_the_wire_never_reaches_the_shell(self):
        address = self.session.bus_address
        path = dict(kv.split("=", 1) for kv in address.split(":", 1)[1].split(","))["path"]
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.settimeout(10)
        s.connect(path)
        s.sendall(b"\0AUTH EXTERNAL " + str(os.getuid()).encode().hex().encode() + b"\r\n")
        self.assertTrue(s.recv(4096).startswith(b"OK "))
        s.sendall(b"BEGIN\r\n")
        s.sendall(_raw_bus_message(1, "/org/freedesktop/DBus", "Hello", "org.freedesktop.DBus",
                                   "org.freedesktop.DBus"))
        body = _raw_strings_body([b"/usr/bin/ormi-desktop", b"ormi://channel/\xff\xfe"], b"/\xc3")
        s.sendall(_raw_bus_message(2, OBJECT_PATH, "ExecuteCallback", IFACE, BUS_NAME, b"ass", body))
        # The bus refuses to pass the message on and drops the sender.
        received = b""
        while True:
            try:
                chunk = s.recv(65536)
            except socket.timeout:
                self.fail("the bus kept a peer that sent invalid UTF-8")
            if not chunk:
                break
            received += chunk
        s.close()
        self.assert_still_serving("ormi://channel/after-bytes")

    def test_a_burst_of_calls_is_served_and_the_shell_stays_responsive(self):
        # The bus lets one connection wait for a limited number of replies at a time;
        # thirty callers with a hundred calls each stay below that.
        conns = [_connect(self.session.bus_address) for _ in range(30)]
        context = GLib.MainContext.new()
        context.push_thread_default()
        outcome = {"ok": 0, "error": 0}
        errors = set()

        def done(conn, result, _data):
            try:
                conn.call_finish(result)
                outcome["ok"] += 1
            except GLib.Error as exc:
                outcome["error"] += 1
                errors.add(exc.message)

        total = 0
        for c in conns:
            for i in range(100):
                c.call(BUS_NAME, OBJECT_PATH, IFACE, "ExecuteCallback",
                       GLib.Variant("(ass)", (["/usr/bin/ormi-desktop"] + ["x"] * (i % 3), "/")), None,
                       Gio.DBusCallFlags.NONE, 60000, None, done, None)
                total += 1
        deadline = time.monotonic() + 60
        while outcome["ok"] + outcome["error"] < total and time.monotonic() < deadline:
            context.iteration(True)
        context.pop_thread_default()
        for c in conns:
            c.close_sync(None)
        self.assertEqual(outcome, {"ok": total, "error": 0}, errors)
        waited = self.assert_still_serving("ormi://channel/after-burst")
        self.assertLess(waited, 15)


if __name__ == "__main__":
    harness.main()
