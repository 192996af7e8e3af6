"""The demo's self-update, set up as scripts/demo.sh sets it up: this build's
AppImage copied to a path of its own, the stand-in's feed offering the next
release (made and signed by packaging/release.sh at build time), and the demo
page's buttons pressed by the test. After "Install and restart" the window
comes back as the new version from the same path; with the feed's signature
tampered with, the page shows the verification error and the AppImage stays
as it was."""

import json
import os
import shutil
import signal

import demo
import harness
import test_appimage_update as appimage_update
from harness import SessionTestCase, wait_until


class DemoUpdate(SessionTestCase):
    def setUp(self):
        super().setUp()
        self.a = appimage_update.artifacts()
        run = os.path.join(self.session.home, "run")
        os.makedirs(run)
        self.path = os.path.join(run, "ORMI.AppImage")
        shutil.copyfile(self.a["appimage"], self.path)
        os.chmod(self.path, 0o755)
        self.addCleanup(self.end_shells)

    def end_shells(self):
        # A restarted shell is no child of the session's; end it here.
        for pid in appimage_update.shells_for(self.path):
            os.kill(pid, signal.SIGTERM)
        wait_until(lambda: not appimage_update.shells_for(self.path), timeout=20, message="the shells to end")

    def start(self, tampered=False):
        self.svc, self.agents, info = demo.serve(self.session, self.a["next_release"], tampered)
        self.assertEqual(info["release"], self.a["next_version"])
        # Extracted rather than mounted, so that nothing stays mounted after the test.
        self.first = self.session.spawn([self.path], env={"APPIMAGE_EXTRACT_AND_RUN": "1"}, cwd=self.session.home,
                                        name="appimage")
        self.agents.wait_ready("main", timeout=60)
        self.assertEqual(self.svc.wait_report({"kind": "version"}, timeout=30)["version"], self.a["version"])

    def press_and_wait(self, button, state, timeout=30):
        since = self.svc.mark()[1]
        demo.press(self.agents, button)
        return self.svc.wait_report(lambda r: r.get("kind") == "update" and r.get("state") in (state, "error"),
                                    timeout=timeout, since=since)

    def check_finds_the_release(self):
        with open(os.path.join(self.a["next_release"], "latest.json")) as fh:
            notes = json.load(fh)["notes"]
        found = self.press_and_wait("btn-update", "available")
        self.assertEqual(found, {"kind": "update", "state": "available", "version": self.a["next_version"],
                                 "current": self.a["version"], "body": notes})
        self.assertEqual(self.agents.run("main", "return document.getElementById('update-notes').textContent"), notes)

    def test_install_and_restart_brings_the_new_version(self):
        self.start()
        self.check_finds_the_release()
        since = self.svc.mark()[1]
        installed = self.press_and_wait("btn-install", "installed", timeout=90)
        self.assertEqual(installed["state"], "installed", installed)
        started = self.svc.wait_report({"kind": "update", "state": "started"}, since=since)
        finished = self.svc.wait_report({"kind": "update", "state": "finished"}, since=since)
        size = os.path.getsize(self.path)
        self.assertEqual(started["total"], size)
        self.assertEqual(finished["received"], size)
        self.assertEqual(self.first.wait(timeout=60), 0)

        # The window comes back as the new version, from the same path.
        self.agents.wait_ready("main", timeout=60, since=since)
        self.assertEqual(self.svc.wait_report({"kind": "version"}, timeout=30, since=since)["version"],
                         self.a["next_version"])
        new_name = "ORMI-%s-x86_64.AppImage" % self.a["next_version"]
        with open(os.path.join(self.a["next_release"], new_name), "rb") as new, open(self.path, "rb") as now:
            self.assertTrue(new.read() == now.read(), "the file at the AppImage's path is the new signed release")

    def test_a_tampered_signature_is_shown_and_changes_nothing(self):
        with open(self.path, "rb") as fh:
            before = fh.read()
        self.start(tampered=True)
        self.check_finds_the_release()
        refused = self.press_and_wait("btn-install", "installed", timeout=90)
        self.assertEqual(refused["state"], "error", refused)
        self.assertEqual(refused["error"], "Signature verification failed: the file does not match its signature")
        self.assertEqual(self.agents.run("main", "return document.getElementById('update-state').textContent"),
                         refused["error"])
        with open(self.path, "rb") as fh:
            self.assertTrue(fh.read() == before, "the AppImage is untouched")
        self.assertTrue(self.first.alive())


if __name__ == "__main__":
    harness.main()
