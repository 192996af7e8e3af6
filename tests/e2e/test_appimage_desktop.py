"""The real AppImage on a desktop that knows nothing of it: the icon its
notifications name resolves in the user's icon theme (the shell provides it,
never over a file that is not its own), and --appimage-integrate makes
ormi:// links reach the running shell through xdg-open, until
--appimage-unintegrate takes exactly that away again.

Runs in extract-and-run mode (the FUSE mode is the update test's)."""

import hashlib
import json
import os
import shutil
import subprocess
import sys

import harness
from agent import Agents
from harness import SessionTestCase, wait_until

APP_ID = "dev.solvar.ormi"
EXTRACTED = {"APPIMAGE_EXTRACT_AND_RUN": "1"}
# Where GTK finds an icon name in the session's icon theme (as a notification server does).
LOOKUP = ("import sys, gi; gi.require_version('Gtk', '3.0'); from gi.repository import Gtk; "
          "info = Gtk.IconTheme.get_default().lookup_icon(sys.argv[1], 128, 0); "
          "print(info.get_filename() if info else '')")


def artifacts():
    with open(os.path.join(os.environ["ORMI_BUILD_DIR"], "packaging", "test-artifacts.json")) as fh:
        return json.load(fh)


def snapshot(*roots):
    """{path: sha256 or "dir"} of everything under the roots (missing roots: nothing)."""
    out = {}
    for root in roots:
        if os.path.isfile(root):
            with open(root, "rb") as fh:
                out[root] = hashlib.sha256(fh.read()).hexdigest()
        for base, dirs, files in os.walk(root):
            for d in dirs:
                out[os.path.join(base, d)] = "dir"
            for f in files:
                with open(os.path.join(base, f), "rb") as fh:
                    out[os.path.join(base, f)] = hashlib.sha256(fh.read()).hexdigest()
    return out


class AppImageOnTheDesktop(SessionTestCase):
    session_options = {"wm": True}

    def setUp(self):
        super().setUp()
        self.a = artifacts()
        self.path = os.path.join(self.session.home, "Applications", "ORMI.AppImage")
        os.makedirs(os.path.dirname(self.path))
        shutil.copyfile(self.a["appimage"], self.path)
        os.chmod(self.path, 0o755)
        self.data = os.path.join(self.session.home, ".local", "share")
        self.config = os.path.join(self.session.home, ".config")
        self.icon = os.path.join(self.data, "icons", "hicolor", "128x128", "apps", "ormi-desktop.png")
        with open(os.path.join(self.a["appdir"], "usr/share/icons/hicolor/128x128/apps/%s.png" % APP_ID), "rb") as fh:
            self.image_icon = fh.read()

    def start_appimage(self, name="appimage"):
        self.svc = self.session.service()
        self.agents = Agents(self.svc)
        self.notifications = self.session.start_notification_server()
        proc = self.session.spawn([self.path], env=EXTRACTED, cwd=self.session.home, name=name)
        self.agents.wait_ready("main", timeout=60)
        return proc

    def lookup(self, name):
        return self.session.run([sys.executable, "-c", LOOKUP, name]).stdout.strip()

    def test_the_notification_icon_resolves_and_a_foreign_file_stays(self):
        first = self.start_appimage()
        wait_until(lambda: os.path.isfile(self.icon), timeout=20, message="the icon in the user's theme")
        with open(self.icon, "rb") as fh:
            self.assertEqual(fh.read(), self.image_icon)
        self.agents.run("main", "await __shell.invoke('plugin:ormi-notify|notify', {title: 'T', body: 'B'})")
        sent = self.notifications.wait_notification({"summary": "T"})
        self.assertEqual(sent["app_icon"], "ormi-desktop")
        self.assertEqual(self.lookup(sent["app_icon"]), self.icon)
        first.stop(5)

        # A file at that path that is not ours stays as it is.
        with open(self.icon, "wb") as fh:
            fh.write(b"someone else's")
        second = self.session.spawn([self.path], env=EXTRACTED, cwd=self.session.home, name="again")
        self.agents.wait_ready("main", timeout=60, since=len(self.svc.reports))
        self.agents.run("main", "await __shell.invoke('plugin:ormi-notify|notify', {title: 'U', body: 'B'})")
        self.notifications.wait_notification({"summary": "U"})
        with open(self.icon, "rb") as fh:
            self.assertEqual(fh.read(), b"someone else's")
        self.assertEqual(sorted(os.listdir(os.path.dirname(self.icon))), ["ormi-desktop.png"])
        second.stop(5)

    def test_integrate_makes_ormi_links_reach_the_running_shell_and_unintegrate_undoes_it(self):
        self.start_appimage()
        self.agents.run("main", "window.addEventListener('ormi-deeplink', "
                                "(e) => report({kind: 'deeplink', detail: e.detail}), true)")
        wait_until(lambda: os.path.isfile(self.icon), timeout=20, message="the shell's own icon")
        mimeapps = os.path.join(self.config, "mimeapps.list")
        before = snapshot(os.path.join(self.data, "applications"), os.path.join(self.data, "icons"), mimeapps)

        r = self.session.run([self.path, "--appimage-integrate"], env=EXTRACTED)
        self.assertEqual(r.returncode, 0, r.stderr)
        entry = os.path.join(self.data, "applications", APP_ID + ".desktop")
        with open(entry) as fh:
            text = fh.read()
        self.assertIn('\nExec=%s %%u\n' % self.path, text)
        self.assertIn("\nMimeType=x-scheme-handler/ormi;\n", text)
        valid = self.session.run(["desktop-file-validate", entry])
        self.assertEqual(valid.returncode, 0, valid.stdout + valid.stderr)
        # Both names resolve to the image's icons; the shell's own copy was not taken over.
        for name in (APP_ID, "ormi-desktop"):
            found = self.lookup(name)
            self.assertTrue(found.startswith(os.path.join(self.data, "icons") + "/"), (name, found))
        self.assertEqual(self.session.run(["xdg-mime", "query", "default", "x-scheme-handler/ormi"]).stdout.strip(),
                         APP_ID + ".desktop")

        since = len(self.svc.reports)
        opened = self.session.run(["xdg-open", "ormi://channel/x"], env=EXTRACTED, timeout=60)
        self.assertEqual(opened.returncode, 0, opened.stdout + opened.stderr)
        self.svc.wait_report({"kind": "deeplink", "detail": "ormi://channel/x"}, timeout=60, since=since)

        r = self.session.run([self.path, "--appimage-unintegrate"], env=EXTRACTED)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(snapshot(os.path.join(self.data, "applications"), os.path.join(self.data, "icons"), mimeapps),
                         before)
        self.assertEqual(self.session.run(["xdg-mime", "query", "default", "x-scheme-handler/ormi"]).stdout.strip(), "")
        # Without the option nothing is written: a second unintegrate finds nothing to do.
        r = self.session.run([self.path, "--appimage-unintegrate"], env=EXTRACTED)
        self.assertEqual(r.returncode, 0, r.stderr)

    def test_an_entry_that_is_not_ours_is_left_alone(self):
        entry = os.path.join(self.data, "applications", APP_ID + ".desktop")
        os.makedirs(os.path.dirname(entry))
        with open(entry, "w") as fh:
            fh.write("[Desktop Entry]\nType=Application\nName=Mine\nExec=mine %u\n")
        before = snapshot(self.data, self.config)
        for option in ("--appimage-integrate", "--appimage-unintegrate"):
            r = self.session.run([self.path, option], env=EXTRACTED)
            self.assertEqual(r.returncode, 1, option)
            self.assertIn("not written by an ORMI AppImage", r.stderr)
            self.assertEqual(snapshot(self.data, self.config), before, option)


if __name__ == "__main__":
    harness.main()
