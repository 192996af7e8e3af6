"""Light and dark as the desktop prefers: a small Settings portal on the test's
private bus answers color-scheme, and later changes it; the page's
prefers-color-scheme follows, at start and live. A portal that never answers
does not hold up the start."""

import os
import sys

import harness
from agent import Agents
from harness import SessionTestCase, wait_until

# org.freedesktop.portal.Settings with one value, answered as xdg-desktop-portal
# answers Read (the value in a second variant). Writing a number into the
# control file changes it and emits SettingChanged; "silent" never answers.
PORTAL = r"""
import sys, os
from gi.repository import Gio, GLib
scheme = int(sys.argv[1]) if sys.argv[1] != "silent" else None
control = sys.argv[2]
XML = '''<node><interface name="org.freedesktop.portal.Settings">
<method name="Read"><arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="v" direction="out"/></method>
<signal name="SettingChanged"><arg type="s"/><arg type="s"/><arg type="v"/></signal>
<property name="version" type="u" access="read"/></interface></node>'''
node = Gio.DBusNodeInfo.new_for_xml(XML)
bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
held = []
def call(conn, sender, path, iface, method, params, inv):
    if scheme is None:
        held.append(inv)  # never answered
        return
    ns, key = params.unpack()
    if (ns, key) == ("org.freedesktop.appearance", "color-scheme"):
        inv.return_value(GLib.Variant("(v)", (GLib.Variant("v", GLib.Variant("u", scheme)),)))
    else:
        inv.return_dbus_error("org.freedesktop.portal.Error.NotFound", "no such setting")
bus.register_object("/org/freedesktop/portal/desktop", node.interfaces[0], call, None, None)
def poll():
    global scheme
    try:
        with open(control) as fh:
            value = fh.read().strip()
    except OSError:
        return True
    os.unlink(control)
    scheme = int(value)
    bus.emit_signal(None, "/org/freedesktop/portal/desktop", "org.freedesktop.portal.Settings", "SettingChanged",
                    GLib.Variant("(ssv)", ("org.freedesktop.appearance", "color-scheme", GLib.Variant("u", scheme))))
    return True
GLib.timeout_add(50, poll)
Gio.bus_own_name_on_connection(bus, "org.freedesktop.portal.Desktop", 0, lambda *a: print("ready", flush=True), None)
GLib.MainLoop().run()
"""

DARK = "return matchMedia('(prefers-color-scheme: dark)').matches"


class ColorScheme(SessionTestCase):
    def start(self, scheme):
        script = os.path.join(self.session.dir, "portal.py")
        with open(script, "w") as fh:
            fh.write(PORTAL)
        self.control = os.path.join(self.session.dir, "portal-scheme")
        portal = self.session.spawn([sys.executable, script, str(scheme), self.control], name="portal")
        portal.wait_output("ready", timeout=15, stream="stdout")
        self.svc = self.session.service()
        self.agents = Agents(self.svc)
        self.shell = self.session.start_shell(env={"ORMI_LOG": "debug"})
        self.agents.wait_ready("main", timeout=60)

    def set_scheme(self, value):
        with open(self.control + ".tmp", "w") as fh:
            fh.write(str(value))
        os.replace(self.control + ".tmp", self.control)

    def test_the_page_follows_the_portal_at_start_and_live(self):
        self.start(1)
        wait_until(lambda: self.agents.run("main", DARK) is True, timeout=15, message="dark at start")
        for value, dark in ((2, False), (1, True), (0, False)):
            with self.subTest(color_scheme=value):
                self.set_scheme(value)
                wait_until(lambda: self.agents.run("main", DARK) is dark, timeout=15,
                           message="prefers-color-scheme dark=%s after color-scheme %d" % (dark, value))

    def test_a_portal_that_never_answers_holds_nothing_up(self):
        self.start("silent")
        self.assertIs(self.agents.run("main", DARK), False)
        self.assertEqual(self.agents.run("main", "return await __shell.app.version()"), "0.2.9")
        # The shell gives up on the answer only after its window was made and its page
        # loading: nothing of the start waited for it.
        gave_up = "color scheme: the settings portal did not answer"
        self.shell.wait_output(gave_up, timeout=15)
        log = self.shell.stderr()
        self.assertLess(log.index("phase window-created"), log.index(gave_up))
        # A change the portal signals later is followed all the same.
        self.set_scheme(1)
        wait_until(lambda: self.agents.run("main", DARK) is True, timeout=15, message="dark after a later change")


if __name__ == "__main__":
    harness.main()
