"""The main window remembers its size, maximized state and position (X11) in
$XDG_CONFIG_HOME/ormi-desktop/window-state.json across restarts (here the
self-update restart a page asks for); a corrupt file is ignored."""

import json
import os
import stat

import harness
from agent import Agents
from harness import SessionTestCase, wait_until
from web_processes import kill_web_processes


class WindowState(SessionTestCase):
    session_options = {"wm": True}

    def setUp(self):
        super().setUp()
        self.svc = self.session.service()
        self.agents = Agents(self.svc)
        self.state = os.path.join(self.session.home, ".config", "ormi-desktop", "window-state.json")

    def saved(self):
        try:
            with open(self.state) as fh:
                return json.load(fh).get("main")
        except (OSError, ValueError):
            return None

    def wait_page_size(self, size, message, timeout=10):
        """Waits until the page's inner size is `size`; fails naming the size it had last."""
        seen = []

        def check():
            seen.append(self.agents.run("main", "return [innerWidth, innerHeight]"))
            return seen[-1] == size
        try:
            wait_until(check, timeout=timeout, message=message)
        except TimeoutError:
            self.fail("%s: the page is %r, not %r" % (message, seen[-1] if seen else None, size))

    def main_window(self, pid):
        win = self.session.x.wait_window(pid=pid, name="ORMI", viewable=True, timeout=30)
        wait_until(lambda: not win.decorated(), timeout=15, message="main window undecorated")
        win.wait_stable_size()
        return win

    def restart(self, old_pid, before=None):
        """The page restarts the shell (as after a self-update); returns the new process's main window.
        `before` runs first (the old shell has saved everything by then)."""
        if before:
            before()
        _, reports = self.svc.mark()
        self.agents.send("main", "await __shell.services.process.relaunch(); return true")

        def gone():
            try:
                with open("/proc/%d/stat" % old_pid) as fh:
                    return fh.read().split(") ")[1][0] == "Z"
            except (OSError, IndexError):
                return True
        wait_until(gone, timeout=30, message="the old shell to end")
        self.agents.wait_ready("main", timeout=60, since=reports)
        win = self.session.x.wait_window(pred=lambda w: w.pid() != old_pid, name="ORMI", viewable=True, timeout=30)
        wait_until(lambda: not win.decorated(), timeout=15, message="main window undecorated")
        win.wait_stable_size()
        return win

    def test_size_place_and_maximized_state_survive_a_restart_and_a_corrupt_file_is_ignored(self):
        shell = self.session.start_shell(env={"ORMI_LOG": "debug"})
        self.agents.wait_ready("main", timeout=60)
        win = self.main_window(shell.pid)
        frame = win.frame()
        win.resize(1000 + frame[0], 700 + frame[1])
        win.move(200, 150)
        wait_until(lambda: (self.saved() or {}).get("width") == 1000 and self.saved()["height"] == 700,
                   timeout=15, message="the new size saved")
        self.wait_page_size([1000, 700], "the page's new size")
        placed = wait_until(lambda: self.saved() if (self.saved() or {}).get("x") is not None else None, timeout=15)
        self.assertEqual(stat.S_IMODE(os.stat(self.state).st_mode), 0o600)
        before = win.geometry()

        # The successor comes back at the same size and place.
        win = self.restart(shell.pid)
        self.assertEqual(self.agents.run("main", "return [innerWidth, innerHeight]"), [1000, 700])
        self.assertEqual(win.page_size(), (1000, 700))
        self.assertEqual(win.geometry()[:2], before[:2])
        self.assertEqual(self.saved()["x"], placed["x"])

        # Maximized and restored, the page has its size again (the screen's size is not the one to
        # come back to); maximized, it comes back maximized, the size it had before kept to come back to.
        self.agents.run("main", "return await __shell.window.toggleMaximize()")
        wait_until(win.maximized, timeout=10, message="maximized")
        self.agents.run("main", "return await __shell.window.toggleMaximize()")
        wait_until(lambda: not win.maximized(), timeout=10, message="restored")
        self.wait_page_size([1000, 700], "the page's size after a maximized spell")
        self.agents.run("main", "return await __shell.window.toggleMaximize()")
        wait_until(win.maximized, timeout=10, message="maximized again")
        wait_until(lambda: self.saved()["maximized"], timeout=15, message="the maximized state saved")
        self.assertEqual((self.saved()["width"], self.saved()["height"]), (1000, 700))
        win = self.restart(win.pid())
        wait_until(win.maximized, timeout=10, message="maximized after the restart")
        # Its page dies and comes back while it is maximized: the title bar comes and goes.
        _, reports = self.svc.mark()
        wait_until(lambda: kill_web_processes(win.pid()), timeout=15, message="a web process to kill")
        self.agents.wait_ready("main", timeout=60, since=reports)
        wait_until(lambda: not win.decorated(), timeout=15, message="no title bar once the page is back")
        # Restored, the page has the size it had before.
        self.agents.run("main", "return await __shell.window.toggleMaximize()")
        wait_until(lambda: not win.maximized(), timeout=10)
        self.wait_page_size([1000, 700], "the page's size from before")
        wait_until(lambda: not self.saved()["maximized"], timeout=15, message="the restored state saved")

        # Corrupt files of every kind: ignored, the window opens at its default size.
        cases = [("binary", os.urandom(300)), ("half-written", b'{"main": {"width": 900, "hei'),
                 ("huge", b'{"main": {"width": 900, "height": 600, "maximized": false}}' + b" " * 100000),
                 ("absurd", json.dumps({"main": {"width": 10 ** 9, "height": -5, "maximized": False}}).encode())]
        for name, content in cases:
            with self.subTest(file=name):
                win = self.restart(win.pid(), before=lambda c=content: self.write(c))
                self.assertEqual(self.agents.run("main", "return [innerWidth, innerHeight]"), [1280, 820])
                self.assertFalse(win.maximized())

        # A place off every monitor is brought back onto the screen.
        far = json.dumps({"main": {"width": 900, "height": 600, "maximized": False, "x": 9000, "y": -7000}}).encode()
        win = self.restart(win.pid(), before=lambda: self.write(far))
        self.assertEqual(self.agents.run("main", "return [innerWidth, innerHeight]"), [900, 600])
        g = win.geometry()
        self.assertTrue(0 <= g.x < 1920 and 0 <= g.y < 1080, g)

    def write(self, content):
        # Written while the shell still runs, after its last save (it writes only what changed):
        # the successor reads it.
        tmp = self.state + ".test"
        with open(tmp, "wb") as fh:
            fh.write(content)
        os.replace(tmp, self.state)


if __name__ == "__main__":
    harness.main()
