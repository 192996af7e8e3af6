"""The order in which a later launch's handoff reaches the main window, read
from the developer log (ORMI_LOG=debug), where the platform traces each window
request as the main loop carries it out."""

import re

import harness
from harness import SessionTestCase, wait_until

TRACE = re.compile(r"^\[debug\] window main: (show|restore|focus|script) ?", re.M)


class HandoffOrder(SessionTestCase):
    session_options = {"wm": True}

    def test_window_requests_of_a_handoff_come_in_order(self):
        svc = self.session.service()
        shell = self.session.start_shell(env={"ORMI_LOG": "debug"})
        svc.wait_report({"kind": "loaded"}, timeout=30)
        cases = [
            # (arguments of the later launch, the main window's requests)
            # The handoff's own raise is asked for while the link's raise still waits,
            # and is folded into it: one raise, then the link's event.
            (["ormi://channel/abc"], ["show", "restore", "focus", "script"]),
            ([], ["show", "restore", "focus"]),
            (["ormi://channel/abc", "second"], ["show", "restore", "focus"]),
        ]
        for args, expected in cases:
            with self.subTest(args=args):
                before = len(TRACE.findall(shell.stderr()))
                later = self.session.spawn([harness.shell_binary()] + args, cwd=self.session.home, name="later")
                self.assertEqual(later.wait(timeout=20), 0)
                got = wait_until(lambda: (lambda t: t if len(t) >= len(expected) else None)(
                    TRACE.findall(shell.stderr())[before:]), timeout=20, message="the traced requests")
                self.assertEqual(got, expected)
                if "script" in expected:
                    self.assertEqual(svc.wait_report({"kind": "deeplink"}, timeout=20)["detail"], args[0])
        # Nothing else reached the window afterwards.
        self.assertEqual(len(TRACE.findall(shell.stderr())), sum(len(e) for _, e in cases))
        self.assertTrue(shell.alive())


if __name__ == "__main__":
    harness.main()
