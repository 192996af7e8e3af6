"""A 600 MiB release downloads and installs through the page API while the shell's resident
memory grows by far less than the release: the body goes to a file as it arrives and is
verified from there, never held in memory. (How little it grows, and how fast, is measured by
bench/update_install.)"""

import hashlib
import json
import os

import harness
import releases
from agent import Agents
from harness import SessionTestCase

SIZE = 600 << 20
PIECE = 8 << 20  # a divisor of SIZE

UPDATE = """
const u = await __shell.services.updater.check();
let started = null, shown = 0, finished = 0;
await u.downloadAndInstall((e) => {
  if (e.event === 'Started') started = e.data.contentLength;
  if (e.event === 'Progress') shown += e.data.chunkLength;
  if (e.event === 'Finished') finished++;
});
return {started, shown, finished};
"""


def status_kib(pid, field):
    with open("/proc/%d/status" % pid) as fh:
        for line in fh:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise KeyError(field)


class LargeRelease(SessionTestCase):
    def test_a_600_mib_release_is_never_held_in_memory(self):
        s = self.session
        path = os.path.join(s.home, "release.bin")
        digest = hashlib.sha256()
        with open(path, "wb") as fh:
            for _ in range(SIZE // PIECE):
                piece = os.urandom(PIECE)
                digest.update(piece)
                fh.write(piece)
        signature = releases.sign(path, "0.3.0")

        def serve(request):
            def body():
                with open(path, "rb") as fh:
                    while True:
                        piece = fh.read(1 << 20)
                        if not piece:
                            return
                        yield piece
            return 200, {"Content-Length": str(SIZE), "Content-Type": "application/octet-stream"}, body()

        svc = s.service()
        agents = Agents(svc)
        svc.route("/files/release.bin", serve)
        svc.route(releases.ENDPOINT, json.dumps(releases.manifest("0.3.0", svc.url("/files/release.bin"), signature)),
                  content_type="application/json", prefix=True)
        apps = os.path.join(s.home, "Applications")
        os.makedirs(apps)
        appimage = releases.write(apps, "ORMI.AppImage", b"#!/bin/sh\necho old\n", 0o755)
        shell = s.start_shell(env={"SSL_CERT_FILE": os.path.join(harness.fixtures_dir(), "tls", "cert.pem"),
                                   "APPIMAGE": appimage})
        agents.wait_ready("main")
        agents.run("main", "return true")  # the page and the bridge are warm

        idle = status_kib(shell.pid, "VmRSS")
        with open("/proc/%d/clear_refs" % shell.pid, "w") as fh:
            fh.write("5")  # the peak (VmHWM) starts again from now
        result = agents.run("main", UPDATE, timeout=150)
        growth_mib = (status_kib(shell.pid, "VmHWM") - idle) / 1024.0

        self.assertEqual(result, {"started": SIZE, "shown": SIZE, "finished": 1})
        # Generous: a body held in memory would take all 600 MiB (and did, and more).
        self.assertLess(growth_mib, 150, "the shell's peak resident memory grew by %.0f MiB" % growth_mib)
        self.assertEqual(os.listdir(apps), ["ORMI.AppImage"])
        self.assertEqual(os.path.getsize(appimage), SIZE)
        installed = hashlib.sha256()
        with open(appimage, "rb") as fh:
            for piece in iter(lambda: fh.read(PIECE), b""):
                installed.update(piece)
        self.assertEqual(installed.hexdigest(), digest.hexdigest())


if __name__ == "__main__":
    harness.main()
