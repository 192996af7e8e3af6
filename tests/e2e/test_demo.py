"""The demo page's tour in the plain build, set up as scripts/demo.sh sets it up
without the AppImage tools: the update check answers null from the feed (204),
and each step of the tour shows what it proves: the link hook, a deep link
handed over by a second launch, the tray, the version, and the main window
coming back after ✕ hid it."""

import demo
import harness
from harness import SessionTestCase, wait_until


class DemoTour(SessionTestCase):
    def setUp(self):
        super().setUp()
        self.watcher = self.session.start_tray_watcher()
        self.xdg_open = self.session.record_command("xdg-open")
        self.svc, self.agents, self.info = demo.serve(self.session)
        self.shell = self.session.start_shell()
        self.agents.wait_ready("main", timeout=60)

    def log_text(self):
        return self.agents.run("main", "return document.getElementById('log').textContent")

    def test_plain_build_has_no_newer_release(self):
        self.assertEqual(self.info, {"release": None, "notes": None, "tampered": False, "handover": demo.HANDOVER})
        self.assertIsNone(self.agents.run("main", "return await __shell.services.updater.check()"))
        since = self.svc.mark()[1]
        demo.press(self.agents, "btn-update")
        self.assertEqual(self.svc.wait_report({"kind": "update"}, timeout=30, since=since), {"kind": "update", "state": "none"})
        self.assertIn("no newer release", self.log_text())
        self.assertFalse(self.agents.run("main", "return document.getElementById('update').className === 'shown'"))

    def test_tour(self):
        svc, agents = self.svc, self.agents
        self.assertEqual(svc.wait_report({"kind": "version"}, timeout=20)["version"], "0.2.9")
        self.assertEqual(agents.run("main", "return document.getElementById('version').textContent"), "ORMI 0.2.9")

        steps = [
            # (what is pressed, the report it gives, what the log then says)
            ("btn-docs", {"kind": "invoke", "cmd": "plugin:opener|open_url", "ok": True},
             "open_url: the service's docs went to the desktop's browser"),
            ("link-docs", {"kind": "link", "handed": True}, "link hook: the target=\"_blank\" link went to the desktop's browser"),
            ("btn-tray", {"kind": "tray", "watcher": True, "shell": True}, "tray: the ORMI item (main-tray) is registered"),
            ("btn-deeplink", {"kind": "deeplink", "detail": "ormi://channel/demo"}, "deep link: ormi://channel/demo reached"),
        ]
        for button, report, proof in steps:
            with self.subTest(button=button):
                if button == "btn-tray":
                    # The button reports what the watcher knows at that moment: let the
                    # shell's item reach it first (a loaded machine registers it late).
                    self.watcher.wait_item(lambda i: self.watcher.item_property(i, "Id") == "main-tray", timeout=60)
                since = svc.mark()[1]
                demo.press(agents, button)
                svc.wait_report(report, timeout=20, since=since)
                self.assertIn(proof, self.log_text())
        # Both the button and the link reached the desktop's browser; nothing in the log is refused.
        wait_until(lambda: len([c for c in self.xdg_open.calls() if c["argv"][1:] == [svc.url("/docs/")]]) == 2,
                   timeout=20, message="xdg-open for the button and for the link")
        self.assertNotIn("not allowed by ACL", self.log_text())

        # The command the page prints hands the link to this running shell from a second launch.
        command = agents.run("main", "return document.getElementById('deeplink-command').textContent")
        self.assertEqual(command, demo.HANDOVER + " ormi://channel/demo")
        since = svc.mark()[1]
        second = self.session.start_shell(["ormi://channel/demo"], name="second")
        self.assertEqual(second.wait(timeout=30), 0)
        svc.wait_report({"kind": "deeplink", "detail": "ormi://channel/demo"}, timeout=20, since=since)
        self.assertTrue(self.shell.alive())

        # ✕ only hides the window; a launch without arguments brings it back, and the log says so.
        since = svc.mark()[1]
        demo.press(agents, "btn-close")
        svc.wait_report({"kind": "invoke", "cmd": "plugin:window|close", "ok": True}, timeout=20, since=since)
        # The page reads its visibility when the event reaches it: it sees itself hidden only if the
        # window stays hidden until then.
        wait_until(lambda: "window hidden (closing only hides it" in self.log_text(),
                   timeout=20, message="the page to see its window hidden")
        self.assertEqual(self.session.start_shell(name="third").wait(timeout=30), 0)
        wait_until(lambda: "window shown again: the main window survived being closed" in self.log_text(),
                   timeout=20, message="the page to see its window again")


if __name__ == "__main__":
    harness.main()
