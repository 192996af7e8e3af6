"""A real AppImage updates itself: the build's AppImage starts, its page checks
the service's release feed, downloads and installs the next release (made and
signed by packaging/release.sh at build time) and restarts; the restarted
process runs the new version from the same path, with the same permission bits.
The release lists a patch from the build's version (release.sh --patch-from):
with it served, the shell downloads only the patch and rebuilds the release from
the running AppImage; with a corrupted patch it ends on the new version through
the whole file; when the feed says another libzstd made the patch, it downloads
the whole file without fetching the patch; without it in the feed, it downloads
the whole file.

Runs with the image mounted over FUSE where /dev/fuse is usable, and always in
extract-and-run mode."""

import json
import os
import shutil
import signal
import stat
import subprocess
import unittest

import harness
import releases
from agent import Agents
from harness import SessionTestCase, fuse_usable, wait_until

UPDATE = ("const u = await __shell.services.updater.check(); "
          "const events = []; await u.downloadAndInstall((e) => events.push(e.event)); "
          "return {version: u.version, current: u.currentVersion, events: [events[0], events[events.length - 1]]}")


def artifacts():
    path = os.path.join(os.environ["ORMI_BUILD_DIR"], "packaging", "test-artifacts.json")
    with open(path) as fh:
        return json.load(fh)


def environ_of(pid):
    try:
        with open("/proc/%d/environ" % pid, "rb") as fh:
            items = fh.read().split(b"\0")
    except OSError:
        return {}
    return dict(i.decode(errors="replace").split("=", 1) for i in items if b"=" in i)


def alive(pid):
    try:
        with open("/proc/%d/stat" % pid) as fh:
            return fh.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def parent_of(pid):
    with open("/proc/%d/stat" % pid) as fh:
        return int(fh.read().rsplit(")", 1)[1].split()[1])


def shells_for(appimage):
    """Live ormi-desktop processes started from `appimage`."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or not alive(int(entry)):
            continue
        try:
            exe = os.readlink("/proc/%s/exe" % entry)
        except OSError:
            continue
        if os.path.basename(exe) == "ormi-desktop" and environ_of(int(entry)).get("APPIMAGE") == appimage:
            found.append(int(entry))
    return found


def ask_restarted(agents, code, tries=3):
    """Runs `code` in the restarted shell's main page. The ended process's page may have left a
    poll for work open at the service, which takes the first job to a closed connection; so a
    job that gets no answer is sent again (the questions asked here have no side effects)."""
    for attempt in range(tries):
        try:
            return agents.run("main", code, timeout=10)
        except TimeoutError:
            if attempt == tries - 1:
                raise


def mount_points():
    with open("/proc/self/mountinfo") as fh:
        return {line.split()[4] for line in fh}


class AppImageUpdate(SessionTestCase):
    def setUp(self):
        super().setUp()
        self.a = artifacts()
        self.addCleanup(self.release_mounts)

    def release_mounts(self):
        """Ends the shells still running from this test's AppImage, so that their runtimes
        unmount the images before the session folder that holds the mount points goes away."""
        if getattr(self, "path", None):
            for pid in shells_for(self.path):
                os.kill(pid, signal.SIGTERM)
        base = os.path.realpath(self.session.dir) + os.sep
        ours = lambda: [m for m in mount_points() if m.startswith(base)]
        try:
            wait_until(lambda: not ours(), timeout=10, message="the runtimes to unmount")
        except Exception:
            for mnt in ours():
                subprocess.run(["umount", "-l", mnt] if os.geteuid() == 0 else ["fusermount3", "-u", "-z", mnt],
                               stderr=subprocess.DEVNULL)

    def update(self, mode_env, patch=None):
        """patch: None (the feed lists no patch), "good" (the release script's patch is served),
        "corrupt" (its bytes with one flipped in the middle) or "other-zstd" (served, but the feed
        says a libzstd of another version made it)."""
        old_version, new_version = self.a["version"], self.a["next_version"]
        new_name = "ORMI-%s-x86_64.AppImage" % new_version
        with open(os.path.join(self.a["next_release"], "latest.json")) as fh:
            manifest = json.load(fh)
        with open(os.path.join(self.a["next_release"], new_name), "rb") as fh:
            new_image = fh.read()
        entry = manifest["platforms"]["linux-x86_64-appimage"]
        patches = entry.pop("patches", {})

        svc = self.session.service()
        agents = Agents(svc)
        svc.route("/files/" + new_name, new_image, content_type="application/octet-stream")
        if patch:
            self.assertEqual(list(patches), [old_version], "the release lists a patch from this build's version")
            patch_path = "/files/%s.from-%s.delta" % (new_name, old_version)
            self.assertEqual(patches[old_version]["url"], "https://127.0.0.1:47443" + patch_path)
            with open(os.path.join(self.a["next_release"], os.path.basename(patch_path)), "rb") as fh:
                data = bytearray(fh.read())
            self.assertLess(len(data), len(new_image) // 2)
            if patch == "corrupt":
                data[len(data) // 2] ^= 0xFF
            if patch == "other-zstd":
                self.assertNotEqual(patches[old_version]["level"], 0, "the patch compresses blocks again")
                patches[old_version]["zstd"] = "0.0.1"
            svc.route(patch_path, bytes(data), content_type="application/octet-stream")
            entry["patches"] = patches
        svc.route(releases.ENDPOINT, json.dumps(manifest), content_type="application/json", prefix=True)

        apps = os.path.join(self.session.home, "Applications")
        os.makedirs(apps)
        self.path = os.path.join(apps, "ORMI.AppImage")
        shutil.copyfile(self.a["appimage"], self.path)
        os.chmod(self.path, 0o751)
        first = self.session.spawn([self.path], env=mode_env, cwd=self.session.home, name="appimage")

        agents.wait_ready("main", timeout=60)
        self.assertEqual(agents.run("main", "return await __shell.app.version()"), old_version)
        _, reports_so_far = svc.mark()
        downloads_since, _ = svc.mark()
        result = agents.run("main", UPDATE, timeout=60)
        self.assertEqual(result, {"version": new_version, "current": old_version, "events": ["Started", "Finished"]})
        fetched = [r.path for r in svc.requests[downloads_since:] if r.path.startswith("/files/")]
        full = "/files/" + new_name
        expected = {None: [full], "good": [patch_path] if patch else None,
                    "corrupt": [patch_path, full] if patch else None, "other-zstd": [full]}[patch]
        self.assertEqual(fetched, expected)
        # Restart only once the answer is in: the ending process takes unsent reports with it.
        agents.send("main", "__shell.services.process.relaunch()")
        self.assertEqual(first.wait(timeout=60), 0)

        # The restarted process: the new version, from the same file.
        agents.wait_ready("main", timeout=60, since=reports_so_far)
        self.assertEqual(ask_restarted(agents, "return await __shell.app.version()"), new_version)
        with open(self.path, "rb") as fh:
            self.assertTrue(fh.read() == new_image, "the file at the AppImage's path is the new release")
        self.assertEqual(stat.S_IMODE(os.stat(self.path).st_mode), 0o751)
        self.assertEqual(os.listdir(apps), ["ORMI.AppImage"])
        shells = wait_until(lambda: shells_for(self.path), timeout=10, message="the restarted shell")
        self.assertEqual(len(shells), 1)
        return shells[0]

    @unittest.skipUnless(fuse_usable(), "/dev/fuse is not usable here")
    def test_update_with_the_image_mounted(self):
        shell = self.update({"APPIMAGE_EXTRACT_AND_RUN": None})
        appdir = environ_of(shell)["APPDIR"]
        self.assertIn(appdir, mount_points())
        self.assertTrue(os.readlink("/proc/%d/exe" % shell).startswith(appdir + "/"))
        # The runtime serving the mount is the shell's parent; ending it ends the shell and the mount.
        runtime = parent_of(shell)
        self.assertEqual(os.readlink("/proc/%d/exe" % runtime), self.path)
        os.kill(runtime, signal.SIGTERM)
        wait_until(lambda: not alive(shell) and not alive(runtime), timeout=20, message="the shell to end")
        wait_until(lambda: appdir not in mount_points() and not os.path.exists(appdir), timeout=10,
                   message="the mount to go away")

    def test_update_through_a_patch(self):
        self.update({"APPIMAGE_EXTRACT_AND_RUN": "1"}, patch="good")

    def test_update_through_a_corrupted_patch_takes_the_whole_release(self):
        self.update({"APPIMAGE_EXTRACT_AND_RUN": "1"}, patch="corrupt")

    def test_update_with_a_patch_of_another_libzstd_takes_only_the_whole_release(self):
        self.update({"APPIMAGE_EXTRACT_AND_RUN": "1"}, patch="other-zstd")

    def test_update_in_extract_and_run_mode(self):
        shell = self.update({"APPIMAGE_EXTRACT_AND_RUN": "1"})
        appdir = environ_of(shell)["APPDIR"]
        cache = os.path.join(self.session.home, ".cache", "ormi-appimage")
        self.assertEqual(os.path.dirname(appdir), cache)
        self.assertNotIn(appdir, mount_points())
        self.assertEqual(os.readlink("/proc/%d/exe" % shell), os.path.join(appdir, "usr", "bin", "ormi-desktop"))
        # The restarted shell's copy; the old version's copy stays only while its shell still ran.
        self.assertIn(os.path.basename(appdir), os.listdir(cache))
        self.assertLessEqual(len(os.listdir(cache)), 2)
        # A later launch (handed over to the running shell) finds nothing running from the old
        # version's copy and removes it: only the copy of the file now at the path is left.
        later = self.session.spawn([self.path], env={"APPIMAGE_EXTRACT_AND_RUN": "1"}, cwd=self.session.home,
                                   name="later")
        self.assertEqual(later.wait(timeout=60), 0)
        self.assertEqual(os.listdir(cache), [os.path.basename(appdir)])


if __name__ == "__main__":
    harness.main()
