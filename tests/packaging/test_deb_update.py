"""The shell from the .deb of a deb-marked build, against the stand-in service:
a page learns of the newer release, but installing it is refused with a text
that points at the package manager, and no file of the package (nor a file
that APPIMAGE happens to name) is touched."""

import glob
import hashlib
import json
import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))

import harness  # noqa: E402
import releases  # noqa: E402
from agent import Agents  # noqa: E402
from harness import SessionTestCase  # noqa: E402

REFUSAL = ("ORMI was installed from a Debian package and is updated by the system's package manager, "
           "for example with: sudo apt update && sudo apt install --only-upgrade ormi-desktop")


def artifacts():
    with open(os.environ["ORMI_PACKAGING_ARTIFACTS"]) as fh:
        return json.load(fh)


def snapshot(root):
    """Every path under root with its inode, mode, modification time and content digest."""
    out = {}
    for base, dirs, files in os.walk(root):
        for name in dirs + files:
            path = os.path.join(base, name)
            st = os.lstat(path)
            digest = None
            if os.path.isfile(path) and not os.path.islink(path):
                with open(path, "rb") as fh:
                    digest = hashlib.sha256(fh.read()).hexdigest()
            out[os.path.relpath(path, root)] = (st.st_ino, st.st_mode, st.st_mtime_ns, digest)
    return out


class DebUpdate(SessionTestCase):
    def test_newer_release_is_reported_and_its_installation_refused(self):
        a = artifacts()
        debs = glob.glob(os.path.join(a["deb_build"], "ormi-desktop_*.deb"))
        self.assertEqual(len(debs), 1, debs)
        root = os.path.join(self.session.dir, "root")
        subprocess.run(["dpkg-deb", "-x", debs[0], root], check=True)
        decoy = releases.write(self.session.home, "Other.AppImage", b"#!/bin/sh\necho other\n", 0o755)
        before = snapshot(root), snapshot(os.path.dirname(decoy))[os.path.basename(decoy)]

        svc = self.session.service()
        agents = Agents(svc)
        name = "ormi-desktop_%s_amd64.deb" % a["next_version"]
        path = releases.write(self.session.tmp_dir, name, os.urandom(20000), 0o644)
        with open(path, "rb") as fh:
            svc.route("/files/" + name, fh.read(), content_type="application/octet-stream")
        manifest = releases.manifest(a["next_version"], svc.url("/files/" + name), releases.sign(path, a["next_version"], "linux-x86_64-deb"),
                                     platforms=("linux-x86_64-deb",))
        svc.route(releases.ENDPOINT, json.dumps(manifest), content_type="application/json", prefix=True)

        self.session.spawn([os.path.join(root, "usr", "bin", "ormi-desktop")], cwd=self.session.home,
                           env={"APPIMAGE": decoy}, name="deb-shell")
        agents.wait_ready("main", timeout=60)
        result = agents.run("main", """
            const u = await __shell.services.updater.check();
            const out = {version: u.version, current: u.currentVersion};
            try { await u.downloadAndInstall(() => {}); out.first = 'installed' } catch (e) { out.first = e }
            const again = await __shell.services.updater.check();
            const events = [];
            await again.download((e) => events.push(e.event));
            out.downloaded = events[events.length - 1];
            try { await again.install(); out.second = 'installed' } catch (e) { out.second = e }
            return out""", timeout=60)
        self.assertEqual(result, {"version": a["next_version"], "current": a["version"], "first": REFUSAL,
                                  "downloaded": "Finished", "second": REFUSAL})
        self.assertEqual((snapshot(root), snapshot(os.path.dirname(decoy))[os.path.basename(decoy)]), before)


if __name__ == "__main__":
    harness.main()
