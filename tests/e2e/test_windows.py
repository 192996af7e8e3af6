"""Auxiliary windows and the window commands that the undecorated pages use,
under a real window manager."""

import unittest

import harness
from agent import Agents
from harness import SessionTestCase, wait_until

NEW_WINDOW = "return await __shell.invoke('plugin:ormi-window|new_window')"


class AuxWindows(SessionTestCase):
    session_options = {"wm": True}

    def setUp(self):
        super().setUp()
        self.svc = self.session.service()
        self.agents = Agents(self.svc)
        self.shell = self.session.start_shell()
        self.main = self.session.x.wait_window(pid=self.shell.pid, name="ORMI", viewable=True, timeout=30)
        self.agents.wait_ready("main")

    def windows(self):
        return self.session.x.windows(pid=self.shell.pid, name="ORMI", viewable=True)

    def test_new_windows_are_labelled_in_order_and_look_like_main(self):
        self.assertIsNone(self.agents.run("main", NEW_WINDOW))
        ready = self.agents.wait_ready("aux-1")
        self.assertEqual(ready["href"], harness.SERVICE_ORIGIN + "/app", "aux windows hand over from the start page")
        self.assertEqual(ready["ua"], harness.USER_AGENT)
        wait_until(lambda: len(self.windows()) == 2, timeout=10, message="two windows")
        aux = [w for w in self.windows() if w != self.main][0]
        wait_until(lambda: not aux.decorated(), timeout=10, message="aux window undecorated")
        aux.wait_stable_size()
        self.assertEqual(aux.page_size(), (1280, 820))
        self.assertEqual(aux.frame(), self.main.frame())
        # Two requests at once: two windows, two labels.
        self.agents.run("main", "return await Promise.all([%s, %s].map(c => __shell.invoke(c)))"
                        % ("'plugin:ormi-window|new_window'", "'plugin:ormi-window|new_window'"))
        labels = {self.agents.wait_ready("aux-2")["label"], self.agents.wait_ready("aux-3")["label"]}
        self.assertEqual(labels, {"aux-2", "aux-3"})
        wait_until(lambda: len(self.windows()) == 4, timeout=10, message="four windows")

    def test_closing_an_aux_window_destroys_it_and_labels_are_never_reused(self):
        self.agents.run("main", NEW_WINDOW)
        self.agents.wait_ready("aux-1")
        wait_until(lambda: len(self.windows()) == 2, timeout=10)
        aux = [w for w in self.windows() if w != self.main][0]
        aux.close()  # the window manager's close
        wait_until(lambda: not aux.exists(), timeout=10, message="aux window destroyed")
        self.assertTrue(self.main.viewable())
        # A page closing its own aux window through the window command does the same.
        self.agents.run("main", NEW_WINDOW)
        self.agents.wait_ready("aux-2")
        job = self.agents.send("aux-2", "await __shell.window.close(); return 'closed'")
        wait_until(lambda: len(self.windows()) == 1, timeout=10, message="aux-2 closed itself")
        self.agents.run("main", NEW_WINDOW)
        self.assertEqual(self.agents.wait_ready("aux-3")["label"], "aux-3")
        self.assertTrue(self.shell.alive())
        del job

    def test_window_buttons(self):
        self.assertFalse(self.agents.run("main", "return await __shell.window.isMaximized()"))
        self.agents.run("main", "return await __shell.window.toggleMaximize()")
        wait_until(self.main.maximized, timeout=10, message="maximized")
        wait_until(lambda: self.agents.run("main", "return await __shell.window.isMaximized()"), timeout=10)
        self.assertFalse(self.agents.run("main", "return await __shell.window.isFullscreen()"))
        self.agents.run("main", "return await __shell.invoke('plugin:window|internal_toggle_maximize')")
        wait_until(lambda: not self.main.maximized(), timeout=10, message="restored")
        self.agents.run("main", "return await __shell.window.minimize()")
        wait_until(lambda: not self.main.viewable(), timeout=10, message="minimized")
        self.assertTrue(self.shell.alive())

    def test_close_command_on_main_hides_it(self):
        self.agents.run("main", "return await __shell.window.close()")
        wait_until(lambda: not self.main.viewable(), timeout=10, message="main hidden")
        self.assertTrue(self.main.exists())
        self.assertTrue(self.shell.alive())

    def test_pages_exchange_events(self):
        self.agents.run("main", """
            window.heard = [];
            window.stop = await __shell.event.listen('fleet:ping', (e) => window.heard.push(e.payload));
            return true""")
        self.agents.run("main", NEW_WINDOW)
        self.agents.wait_ready("aux-1")
        self.agents.run("aux-1", """
            window.heard = [];
            await __shell.event.listen('fleet:ping', (e) => window.heard.push(e.payload));
            await __shell.event.emit('fleet:ping', {n: 1});
            await __shell.event.emitTo('aux-1', 'fleet:ping', {n: 2});
            return true""")
        wait_until(lambda: self.agents.run("aux-1", "return window.heard.length") == 2, timeout=10)
        wait_until(lambda: self.agents.run("main", "return window.heard.length") >= 1, timeout=10)
        self.assertEqual(self.agents.run("main", "return window.heard"), [{"n": 1}])
        self.assertEqual(self.agents.run("aux-1", "return window.heard"), [{"n": 1}, {"n": 2}])
        # After unlisten, main hears nothing more.
        self.agents.run("main", "await window.stop(); return true")
        self.agents.run("aux-1", "await __shell.event.emit('fleet:ping', {n: 3}); return true")
        wait_until(lambda: self.agents.run("aux-1", "return window.heard.length") == 3, timeout=10)
        self.assertEqual(self.agents.run("main", "return window.heard"), [{"n": 1}])
        errors = self.agents.reject("main", "await __shell.invoke('plugin:event|unlisten', "
                                            "{event: 'fleet:ping', eventId: 'x'})")
        self.assertTrue(errors.startswith("invalid args `eventId` for command `unlisten`: "), errors)
        self.assertEqual(self.agents.run("main", "return await __shell.invoke('plugin:event|unlisten', "
                                                 "{event: 'fleet:ping', eventId: 99999})"), None)


class ManyWindows(SessionTestCase):
    session_options = {"wm": True}

    def test_many_windows_at_once_keep_distinct_labels(self):
        # A page that only reports its label (the agent page's long polls would
        # exhaust the engine's connections per host with this many windows).
        count = 16
        svc = self.session.service()
        svc.page("/app", """
            report({kind: 'up', label: __shell.window.label});
            if (__shell.window.label === 'main') {
              Promise.all(Array.from({length: %d}, () => __shell.invoke('plugin:ormi-window|new_window')))
                .then((r) => report({kind: 'all-created', results: r}));
            }""" % count)
        shell = self.session.start_shell()
        self.assertEqual(svc.wait_report({"kind": "all-created"}, timeout=60)["results"], [None] * count)
        for n in range(1, count + 1):
            svc.wait_report({"kind": "up", "label": "aux-%d" % n}, timeout=60)
        windows = lambda: self.session.x.windows(pid=shell.pid, name="ORMI", viewable=True)  # noqa: E731
        wait_until(lambda: len(windows()) == count + 1, timeout=30, message="%d aux windows" % count)
        labels = [r["label"] for r in svc.reports if r.get("kind") == "up"]
        self.assertEqual(sorted(labels), sorted(["main"] + ["aux-%d" % n for n in range(1, count + 1)]))
        main = min(windows(), key=lambda w: w.win.id)  # created first, so its X id is the lowest
        for w in windows():
            if w != main:
                w.close()
        wait_until(lambda: windows() == [main], timeout=30, message="aux windows closed")
        self.assertTrue(shell.alive())


DRAG_PAGE = """
<div id="bar" data-shell-drag-region style="position:fixed;left:0;top:0;width:100%;height:60px;background:#222">
  <button id="btn" style="position:absolute;left:600px;top:10px;width:80px;height:40px">x</button>
</div>
<script>
const r = (id) => { const b = document.getElementById(id).getBoundingClientRect(); return [b.x, b.y, b.width, b.height]; };
report({kind: 'drag-ready', bar: r('bar'), btn: r('btn')});
</script>
"""


class DragRegion(SessionTestCase):
    session_options = {"wm": True}

    def test_drag_region_moves_and_maximizes_but_its_buttons_stay_buttons(self):
        svc = self.session.service()
        svc.page("/app", "", body_html=DRAG_PAGE)
        shell = self.session.start_shell()
        win = self.session.x.wait_window(pid=shell.pid, name="ORMI", viewable=True, timeout=30)
        svc.wait_report({"kind": "drag-ready"}, timeout=30)
        wait_until(lambda: not win.decorated(), timeout=10)
        win.wait_stable_size()
        xdo = self.session.xdo

        def at(x, y):
            g = win.geometry()
            return g.x + x, g.y + y

        def move(x, y):
            # Not --sync: that waits forever when the pointer is already there, and
            # pointer motion is not reported while the window manager moves a window.
            xdo.run("mousemove", str(x), str(y))
            self.session.x.sync()

        # A press on the button inside the bar does not move the window.
        start = win.geometry()
        move(*at(640, 30))
        xdo.down()
        button = at(640, 30)
        move(button[0] + 100, button[1] + 100)
        xdo.up()
        self.session.x.sync()
        self.assertEqual((win.geometry().x, win.geometry().y), (start.x, start.y))
        move(*at(640, 30))
        xdo.double_click()
        self.assertFalse(win.maximized())
        # A press on the bar itself starts a move.
        move(*at(300, 30))
        xdo.down()
        # While the window manager moves the window, pointer motion is not waited on.
        origin = at(300, 30)
        for step in range(1, 6):
            move(origin[0] + 20 * step, origin[1] + 20 * step)
        xdo.up()
        wait_until(lambda: (win.geometry().x, win.geometry().y) != (start.x, start.y), timeout=10,
                   message="the window moved")
        # A double click on the bar toggles maximization.
        g = win.geometry()
        move(g.x + 300, g.y + 30)
        xdo.double_click()
        wait_until(win.maximized, timeout=10, message="maximized by double click")


if __name__ == "__main__":
    harness.main()
