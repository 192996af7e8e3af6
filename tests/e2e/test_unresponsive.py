"""A page that stops responding is never ended behind the user's back: after the
hang limit (3 s here, through ORMI_TEST_HANG_SECONDS) the window asks "ORMI is
not responding" with "Wait" and "Reload"; a page that recovers closes the
question itself; a page that only waits on one of the shell's dialogs (print,
alert) is not unresponsive at all."""

import harness
from harness import SessionTestCase, wait_until

HANG_SECONDS = 3
QUESTION = "ORMI is not responding"


class Unresponsive(SessionTestCase):
    session_options = {"wm": True}

    def setUp(self):
        super().setUp()
        self.start_on_agents(env={"ORMI_TEST_HANG_SECONDS": str(HANG_SECONDS)}, undecorated=True)
        self.agents.run("main", "window.work = 'typed but not saved'; return true")

    def questions(self):
        return self.session.x.windows(pid=self.shell.pid, name=QUESTION, viewable=True)

    def poke_until(self, cond, timeout, message):
        """The engine notices an unresponsive page when input waits on it: keep pressing a key."""
        def poked():
            try:
                self.session.xdo.focus(self.win)
                self.session.xdo.key("shift")
            except Exception:
                pass  # the question took the focus
            return cond()
        return wait_until(poked, timeout=timeout, interval=0.5, message=message)

    def spin(self, seconds):
        """Keeps the page's web process busy for `seconds` (None: for ever)."""
        loop = "for (;;) {}" if seconds is None else "const end = Date.now() + %d; while (Date.now() < end) {}" % (
            seconds * 1000)
        self.agents.run("main", "setTimeout(() => { %s }, 200); return 1" % loop)

    def answer(self, key):
        question = wait_until(lambda: (self.questions() or [None])[0], timeout=10, message="the question")
        self.session.xdo.activate(question)
        self.session.xdo.key(key)

    def reloads_since(self, mark):
        return [r for r in self.svc.reports[mark[1]:] if r.get("kind") == "agent-ready"]

    def test_wait_keeps_the_page_and_a_page_that_recovers_closes_the_question(self):
        mark = self.svc.mark()
        self.spin(HANG_SECONDS * 5)
        self.poke_until(lambda: self.questions(), timeout=30, message="the question about the hanging page")
        self.assertTrue(self.win.decorated(), "a hanging page's window has its title bar")
        # One question per window, however long it hangs.
        self.assertEqual(len(self.questions()), 1)
        self.answer("alt+w")
        wait_until(lambda: not self.questions(), timeout=10, message="Wait closed the question")
        # Still hanging: asked again after another while; the page then recovers
        # by itself, and the question goes away unanswered.
        self.poke_until(lambda: self.questions(), timeout=30, message="asked again")
        wait_until(lambda: not self.questions(), timeout=30, message="the recovered page closed the question")
        wait_until(lambda: not self.win.decorated(), timeout=15, message="no title bar once the page answers")
        self.assertEqual(self.agents.run("main", "return window.work"), "typed but not saved")
        self.assertEqual(self.reloads_since(mark), [], "nothing was reloaded")

    def test_reload_ends_the_page_and_loads_it_again(self):
        mark = self.svc.mark()
        self.spin(None)
        self.poke_until(lambda: self.questions(), timeout=30, message="the question about the hanging page")
        self.answer("alt+r")
        again = self.agents.wait_ready("main", timeout=60, since=mark[1])
        self.assertEqual(again["href"], self.ready["href"])
        wait_until(lambda: not self.questions(), timeout=10)
        wait_until(lambda: not self.win.decorated(), timeout=15)
        self.assertIsNone(self.agents.run("main", "return window.work === undefined ? null : window.work"))

    def test_a_page_waiting_on_a_dialog_of_the_shell_is_left_alone(self):
        mark = self.svc.mark()
        # Each dialog stays open for more than three hang limits while input waits.
        cases = [
            ("alert", "setTimeout(() => { alert('saved?'); window.after = 'alert'; }, 100); return 1",
             lambda: None, "Return"),
            ("print", "setTimeout(() => { print(); window.after = 'print'; }, 100); return 1",
             lambda: (self.session.x.windows(pid=self.shell.pid, name="Print", viewable=True) or [None])[0], "Escape"),
        ]
        for name, script, dialog, close_key in cases:
            with self.subTest(dialog=name):
                self.agents.run("main", "window.after = null; return 1")
                self.agents.run("main", script)
                if dialog() is None and name == "print":
                    wait_until(dialog, timeout=45, message="the print dialog")
                deadline = HANG_SECONDS * 3 + 1
                waited = {"n": 0}

                def long_enough():
                    waited["n"] += 1
                    self.assertEqual(self.questions(), [], "asked about a page that waits on a dialog")
                    self.assertFalse(self.win.decorated(), "the title bar changed while a dialog was open")
                    return waited["n"] >= deadline * 2

                self.poke_until(long_enough, timeout=deadline * 3, message="%s left open" % name)
                target = dialog() or self.win
                self.session.xdo.activate(target)
                self.session.xdo.key(close_key)
                wait_until(lambda: self.agents.run("main", "return window.after") == name, timeout=30,
                           message="the page went on after the %s" % name)
        self.assertEqual(self.agents.run("main", "return window.work"), "typed but not saved")
        self.assertEqual(self.reloads_since(mark), [], "nothing was reloaded")


if __name__ == "__main__":
    harness.main()
