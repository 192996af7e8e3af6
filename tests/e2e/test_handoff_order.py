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
            # The handoff's own raise after the link's stands in the one still waiting, when it
            # still waits (one raise for many); else it follows the script.
            (["ormi://channel/abc"], ["show", "restore", "focus", "script"]),
            ([], ["show", "restore", "focus"]),
            (["ormi://channel/abc", "second"], ["show", "restore", "focus"]),
        ]
        traced = 0
        for args, expected in cases:
            with self.subTest(args=args):
                before = len(TRACE.findall(shell.stderr()))
                later = self.session.spawn([harness.shell_binary()] + args, cwd=self.session.home, name="later")
                self.assertEqual(later.wait(timeout=20), 0)
                got = wait_until(lambda: (lambda t: t if len(t) >= len(expected) else None)(
                    TRACE.findall(shell.stderr())[before:]), timeout=20, message="the traced requests")
                self.assertEqual(got[:len(expected)], expected)
                if "script" in expected:
                    self.assertEqual(svc.wait_report({"kind": "deeplink"}, timeout=20)["detail"], args[0])
                    # At most one more raise, whole, and nothing after it.
                    after = TRACE.findall(shell.stderr())[before + len(expected):]
                    if after:
                        after = wait_until(lambda: (lambda t: t if len(t) >= 3 else None)(
                            TRACE.findall(shell.stderr())[before + len(expected):]), timeout=20)
                        self.assertEqual(after, ["show", "restore", "focus"])
                    traced += len(expected) + len(after)
                else:
                    self.assertEqual(got, expected)
                    traced += len(expected)
        # Nothing else reached the window afterwards.
        self.assertEqual(len(TRACE.findall(shell.stderr())), traced)
        self.assertTrue(shell.alive())


if __name__ == "__main__":
    harness.main()
