"""The shell under a Wayland compositor (headless Weston): the main window, auxiliary
windows, the window commands and events, everything that needs no synthetic pointer.
Dragging needs a real pointer press on Wayland and is covered under X11 only."""

import unittest

import harness
from agent import Agents
from harness import SessionTestCase, wait_until


class Wayland(SessionTestCase):
    session_options = {"x11": False, "wayland": True}

    def setUp(self):
        super().setUp()
        self.start_on_agents()

    def test_main_window_hands_over_to_the_service(self):
        self.assertEqual(self.ready["href"], harness.SERVICE_ORIGIN + "/app")
        self.assertEqual(self.ready["ua"], harness.USER_AGENT)
        self.assertEqual(self.agents.run("main", "return await __shell.app.version()"), "0.2.9")
        size = self.agents.run("main", "return [innerWidth, innerHeight]")
        self.assertEqual(size, [1280, 820])
        # The toolkit had nothing to complain about on the way (a widget asked before it exists).
        self.assertNotIn("Gtk-CRITICAL", self.shell.stderr())

    def test_aux_windows_events_and_window_commands(self):
        self.agents.run("main", """
            window.heard = [];
            await __shell.event.listen('fleet:ping', (e) => window.heard.push(e.payload));
            return await __shell.invoke('plugin:ormi-window|new_window')""")
        self.agents.wait_ready("aux-1", timeout=60)
        self.agents.run("aux-1", "return await __shell.event.emit('fleet:ping', 'from aux-1')")
        wait_until(lambda: self.agents.run("main", "return window.heard") == ["from aux-1"], timeout=15)
        self.agents.run("main", "return await __shell.window.toggleMaximize()")
        wait_until(lambda: self.agents.run("main", "return await __shell.window.isMaximized()"), timeout=15,
                   message="maximized under Wayland")
        self.agents.run("main", "return await __shell.window.toggleMaximize()")
        wait_until(lambda: not self.agents.run("main", "return await __shell.window.isMaximized()"), timeout=15)
        # Closing aux-1 from its page destroys it; main lives on, and the next window is aux-2.
        self.agents.send("aux-1", "await __shell.window.close(); return true")
        self.agents.run("main", "return await __shell.invoke('plugin:ormi-window|new_window')")
        self.assertEqual(self.agents.wait_ready("aux-2", timeout=60)["label"], "aux-2")
        # Closing main only hides it: its page keeps running and learns that it is hidden.
        self.assertEqual(self.agents.run("main", "return document.visibilityState"), "visible")
        self.agents.run("main", "return await __shell.window.close()")
        wait_until(lambda: self.agents.run("main", "return document.visibilityState") == "hidden", timeout=15,
                   message="the main page hidden and still running")
        self.assertTrue(self.shell.alive())


class WaylandIdentity(SessionTestCase):
    """What the compositor is told, read on the wire (WAYLAND_DEBUG): the app id, and the
    activation token a later launch hands over."""
    session_options = {"x11": False, "wayland": True}

    def test_the_window_maps_with_its_app_id_and_a_handed_over_token_reaches_the_shell(self):
        svc = self.session.service()
        agents = Agents(svc)
        shell = self.session.start_shell(env={"WAYLAND_DEBUG": "client", "ORMI_LOG": "debug"})
        agents.wait_ready("main", timeout=60)
        shell.wait_output('set_app_id("dev.solvar.ormi")', timeout=30)
        later = self.session.start_shell(env={"XDG_ACTIVATION_TOKEN": "token-of-the-launcher-42"}, name="later")
        self.assertEqual(later.wait(timeout=30), 0)
        shell.wait_output("window main: present with activation token token-of-the-launcher-42", timeout=30)
        # A launch whose launcher gave a startup id instead (GLib's DESKTOP_STARTUP_ID) hands that over.
        later = self.session.start_shell(env={"DESKTOP_STARTUP_ID": "ormi-test_TIME123"}, name="later-id")
        self.assertEqual(later.wait(timeout=30), 0)
        shell.wait_output("window main: present with activation token ormi-test_TIME123", timeout=30)
        self.assertTrue(shell.alive())


if __name__ == "__main__":
    harness.main()
