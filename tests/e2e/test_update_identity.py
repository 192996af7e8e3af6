"""A release or a patch is taken only when its signature's trusted comment is exactly the
form packaging/release.sh writes, naming what the feed announced. Genuinely signed files
whose comment has any other form (minisign's default, no time, an extra field, a double
space, "ormi" in lower case, the other kind's comment) are refused with a text naming the
form expected, and nothing is written; a signed patch announced as the release itself is
never installed over the AppImage."""

import json
import os
import subprocess

import harness
import releases
from agent import Agents
from harness import SessionTestCase

OLD = b"#!/bin/sh\necho old\n" + os.urandom(200000)
DOWNLOAD = ("const u = await __shell.services.updater.check(); "
            "try { await u.%s(() => {}); return 'installed' } catch (e) { return e }")


def malformed(good):
    """The comment forms that are not `good` (a comment of the release script's form)."""
    head, rest = good.split(" ", 1)
    without_time = good.rsplit(" ", 1)[0]
    return [
        ("minisign's default", releases.MINISIGN_DEFAULT),
        ("no time", without_time),
        ("an extra field", good + " extra"),
        ("a double space", head + "  " + rest),
        ("lower-case ormi", "ormi " + rest),
    ]


class ReleaseIdentity(SessionTestCase):
    def setUp(self):
        super().setUp()
        self.svc = self.session.service()
        self.agents = Agents(self.svc)
        self.apps = os.path.join(self.session.home, "Applications")
        os.makedirs(self.apps)
        self.appimage = releases.write(self.apps, "ORMI.AppImage", OLD, 0o755)
        # The next release: the old one with a change, so that a patch between them is small.
        self.new = OLD[:100000] + b"a line of the next release\n" + OLD[100000:]
        self.new_path = releases.write(self.session.home, "new.AppImage", self.new)
        self.svc.route("/files/new.AppImage", self.new, content_type="application/octet-stream")
        self.session.start_shell(env={"SSL_CERT_FILE": os.path.join(harness.fixtures_dir(), "tls", "cert.pem"),
                                      "APPIMAGE": self.appimage})
        self.agents.wait_ready("main")

    def offer(self, url, signature, patch=None):
        manifest = releases.manifest("0.3.0", url, signature)
        if patch:
            manifest["platforms"][releases.TARGET]["patches"] = {"0.2.9": patch}
        self.svc.route(releases.ENDPOINT, json.dumps(manifest), content_type="application/json", prefix=True)

    def reinstall_old(self):
        """Puts the old AppImage back, so that each case starts from it whatever the last one did."""
        releases.write(self.apps, "ORMI.AppImage", OLD, 0o755)

    def assert_untouched(self):
        with open(self.appimage, "rb") as fh:
            self.assertTrue(fh.read() == OLD, "the AppImage was left alone")
        self.assertEqual(os.listdir(self.apps), ["ORMI.AppImage"])

    def make_patch(self):
        """A patch from the installed AppImage to the new release, made by the release tool."""
        tool = os.path.join(os.environ["ORMI_BUILD_DIR"], "bin", "ormi-delta")
        patch = os.path.join(self.session.home, "new.delta")
        subprocess.run([tool, "make", self.appimage, self.new_path, patch], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        with open(patch, "rb") as fh:
            data = fh.read()
        self.svc.route("/files/new.delta", data, content_type="application/octet-stream")
        return patch

    def test_a_release_signed_in_another_form_is_refused(self):
        good = releases.release_comment("0.3.0")
        expected = ("The release's signature does not name a release: its trusted comment is \"%s\", where "
                    "\"ORMI 0.3.0 linux-x86_64-appimage <time>\" was expected")
        cases = malformed(good) + [("a patch's comment", releases.patch_comment("0.2.9", "0.3.0"))]
        for name, comment in cases:
            with self.subTest(name):
                self.reinstall_old()
                self.offer(self.svc.url("/files/new.AppImage"), releases.sign(self.new_path, trusted_comment=comment))
                for call in ("download", "downloadAndInstall"):
                    error = self.agents.run("main", DOWNLOAD % call, timeout=60)
                    if comment is releases.MINISIGN_DEFAULT:
                        self.assertTrue(error.startswith(expected.split("%s")[0]), error)
                        self.assertTrue(error.endswith(expected.split("%s")[1]), error)
                    else:
                        self.assertEqual(error, expected % comment)
                    self.assert_untouched()
        # Signed as what it is, it installs.
        self.reinstall_old()
        self.offer(self.svc.url("/files/new.AppImage"), releases.sign(self.new_path, "0.3.0"))
        self.assertEqual(self.agents.run("main", DOWNLOAD % "downloadAndInstall", timeout=60), "installed")
        with open(self.appimage, "rb") as fh:
            self.assertTrue(fh.read() == self.new)

    def test_a_signed_patch_announced_as_the_release_is_never_installed(self):
        patch = self.make_patch()
        url = self.svc.url("/files/new.delta")
        cases = [
            # (the patch's trusted comment, the failure)
            (releases.patch_comment("0.2.9", "0.3.0"),
             "The release's signature does not name a release: its trusted comment is \"%s\", where "
             "\"ORMI 0.3.0 linux-x86_64-appimage <time>\" was expected"),
            # Signed as a release, which the release script never does: still a patch.
            (releases.release_comment("0.3.0"),
             "The release is an ORMI delta patch, not an AppImage; it is not installed"),
        ]
        for comment, expected in cases:
            with self.subTest(comment):
                self.reinstall_old()
                self.offer(url, releases.sign(patch, trusted_comment=comment))
                for call in ("download", "downloadAndInstall"):
                    error = self.agents.run("main", DOWNLOAD % call, timeout=60)
                    self.assertEqual(error, expected % comment if "%s" in expected else expected)
                    self.assert_untouched()

    def test_a_patch_signed_in_another_form_is_not_applied(self):
        """The feed lists the patch beside the release, which is missing: a refused patch ends in
        the release's 404, a genuine one installs without the release."""
        patch = self.make_patch()
        entry = lambda comment: dict({"url": self.svc.url("/files/new.delta"),
                                      "signature": releases.sign(patch, trusted_comment=comment)},
                                     **releases.patch_needs(patch))
        missing = self.svc.url("/files/missing.AppImage")
        good = releases.patch_comment("0.2.9", "0.3.0")
        cases = malformed(good) + [("a release's comment", releases.release_comment("0.3.0")),
                                   ("another base version", releases.patch_comment("0.2.8", "0.3.0"))]
        for name, comment in cases:
            with self.subTest(name):
                self.reinstall_old()
                self.offer(missing, releases.sign(self.new_path, "0.3.0"), patch=entry(comment))
                since, _ = self.svc.mark()
                self.assertEqual(self.agents.run("main", DOWNLOAD % "downloadAndInstall", timeout=60),
                                 "`Download request failed with status: 404 Not Found`")
                fetched = [r.path for r in self.svc.requests[since:] if r.path.startswith("/files/")]
                self.assertEqual(fetched, ["/files/new.delta", "/files/missing.AppImage"])
                self.assert_untouched()
        self.reinstall_old()
        self.offer(missing, releases.sign(self.new_path, "0.3.0"), patch=entry(good))
        self.assertEqual(self.agents.run("main", DOWNLOAD % "downloadAndInstall", timeout=60), "installed")
        with open(self.appimage, "rb") as fh:
            self.assertTrue(fh.read() == self.new, "rebuilt from the patch")


if __name__ == "__main__":
    harness.main()
