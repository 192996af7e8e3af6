"""A release must be what the feed announced: two real AppImages, the build's own (0.2.9,
signed here the way packaging/release.sh signs) and the next release made by release.sh
(0.3.0), are offered under versions and targets they were not signed for. The signatures
verify, and still nothing is stored or installed; offered as what they are, they install."""

import json
import os
import shutil
import unittest

import harness
import releases
from agent import Agents
from harness import SessionTestCase

DOWNLOAD = "const u = await __shell.services.updater.check(%s); await u.download(() => {}); return u.version"
INSTALL = "const u = await __shell.services.updater.check(%s); await u.downloadAndInstall(() => {}); return u.version"


def artifacts():
    path = os.path.join(os.environ.get("ORMI_BUILD_DIR", ""), "packaging", "test-artifacts.json")
    if not os.path.exists(path):
        return None
    with open(path) as fh:
        return json.load(fh)


@unittest.skipUnless(artifacts(), "this build makes no AppImage")
class AnnouncedRelease(SessionTestCase):
    def setUp(self):
        super().setUp()
        a = artifacts()
        self.svc = self.session.service()
        self.agents = Agents(self.svc)
        # The next release, as release.sh made and signed it.
        name = "ORMI-%s-x86_64.AppImage" % a["next_version"]
        self.next_version = a["next_version"]
        with open(os.path.join(a["next_release"], name + ".sig")) as fh:
            self.next_sig = fh.read().strip()
        self.svc.route_file("/files/next.AppImage", os.path.join(a["next_release"], name))
        with open(os.path.join(a["next_release"], name), "rb") as fh:
            self.next_image = fh.read()
        # The build's own AppImage, signed with the release script's trusted comment.
        self.own_version = a["version"]
        own = os.path.join(self.session.home, "own.AppImage")
        shutil.copyfile(a["appimage"], own)
        self.own_sig = releases.sign(own, self.own_version)
        self.svc.route_file("/files/own.AppImage", own)

        self.installed = os.path.join(self.session.home, "ORMI.AppImage")
        shutil.copyfile(a["appimage"], self.installed)
        os.chmod(self.installed, 0o755)
        with open(self.installed, "rb") as fh:
            self.before = fh.read()
        self.session.start_shell(env={"SSL_CERT_FILE": os.path.join(harness.fixtures_dir(), "tls", "cert.pem"),
                                      "APPIMAGE": self.installed})
        self.agents.wait_ready("main")

    def offer(self, version, file, signature, platform="linux-x86_64-appimage"):
        self.svc.route(releases.ENDPOINT, json.dumps(releases.manifest(version, self.svc.url("/files/" + file),
                                                                       signature, platforms=(platform,))),
                       content_type="application/json", prefix=True)

    def test_a_genuine_release_under_another_version_or_target_is_refused(self):
        refused = "The release is signed as version %s for linux-x86_64-appimage, but version %s for %s was announced"
        cases = [
            # (announced version, file, signature, manifest platform, check options, expected text)
            ("9.9.9", "next.AppImage", self.next_sig, "linux-x86_64-appimage", {},
             refused % (self.next_version, "9.9.9", "linux-x86_64-appimage")),
            (self.next_version, "own.AppImage", self.own_sig, "linux-x86_64-appimage", {},
             refused % (self.own_version, self.next_version, "linux-x86_64-appimage")),
            (self.next_version, "next.AppImage", self.next_sig, "linux-x86_64", {"target": "linux-x86_64"},
             refused % (self.next_version, self.next_version, "linux-x86_64")),
        ]
        for version, file, signature, platform, options, expected in cases:
            with self.subTest(version=version, file=file, platform=platform):
                self.offer(version, file, signature, platform)
                for code in (DOWNLOAD, INSTALL):
                    self.assertEqual(self.agents.reject("main", code % json.dumps(options), timeout=60), expected)
                with open(self.installed, "rb") as fh:
                    self.assertTrue(fh.read() == self.before, "the installed AppImage was left alone")
                self.assertEqual(sorted(os.listdir(self.session.home)).count("ORMI.AppImage"), 1)

        # Offered as what it is, the next release installs.
        self.offer(self.next_version, "next.AppImage", self.next_sig)
        self.assertEqual(self.agents.run("main", INSTALL % "{}", timeout=60), self.next_version)
        with open(self.installed, "rb") as fh:
            self.assertTrue(fh.read() == self.next_image, "the next release is installed")


if __name__ == "__main__":
    harness.main()
