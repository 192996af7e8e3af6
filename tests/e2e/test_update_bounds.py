"""Feeds and release servers that try to crash the updater or hold it: a feed nested a
million levels deep, a feed that never answers, a release URL without TLS, more downloads
than the shell runs at once; and the leftovers of killed installations, removed at the
next start."""

import fcntl
import json
import os
import socket
import threading

import harness
import releases
from agent import Agents
from harness import SessionTestCase, wait_until

CERT = lambda: os.path.join(harness.fixtures_dir(), "tls", "cert.pem")
CHECK = "window.u = await __shell.services.updater.check(%s); return window.u && window.u.version"


class Bounds(SessionTestCase):
    def setUp(self):
        super().setUp()
        self.svc = self.session.service()
        self.agents = Agents(self.svc)
        self.appimage = releases.write(self.session.home, "ORMI.AppImage", b"#!/bin/sh\necho old\n", 0o755)
        self.session.start_shell(env={"SSL_CERT_FILE": CERT(), "APPIMAGE": self.appimage})
        self.agents.wait_ready("main")

    def serve_manifest(self, body):
        self.svc.route(releases.ENDPOINT, body if isinstance(body, (str, bytes)) else json.dumps(body),
                       content_type="application/json", prefix=True)

    def assert_appimage_untouched(self):
        with open(self.appimage, "rb") as fh:
            self.assertEqual(fh.read(), b"#!/bin/sh\necho old\n")

    def test_a_feed_nested_a_million_deep_is_refused(self):
        for body in ("[" * 10**6 + "]" * 10**6, '{"version": "1.0.0", "x": ' + '{"a":' * 10**6 + "1" + "}" * 10**6 + "}"):
            self.serve_manifest(body)
            self.assertEqual(self.agents.reject("main", CHECK % "{}"),
                             "error decoding response body: nested deeper than 128 levels")
        # The shell lives on.
        self.assertEqual(self.agents.run("main", "return await __shell.app.version()"), "0.2.9")

    def test_a_release_url_without_tls_is_not_fetched(self):
        path = releases.write(self.session.home, "plain.bin", b"plain")
        self.svc.route("/files/plain.bin", b"plain", content_type="application/octet-stream")
        plain_url = "http://127.0.0.1:%d/files/plain.bin" % self.svc.port
        self.serve_manifest(releases.manifest("0.3.0", plain_url, releases.sign(path, "0.3.0")))
        self.assertEqual(self.agents.run("main", CHECK % "{}"), "0.3.0")
        for call in ("window.u.download(() => {})", "window.u.downloadAndInstall(() => {})"):
            self.assertEqual(self.agents.reject("main", "await " + call),
                             "The release download URL must use a secure protocol like `https`.")
        self.assertFalse([r for r in self.svc.requests if r.path.startswith("/files/")])
        self.assert_appimage_untouched()

    def test_a_feed_that_never_answers_does_not_hold_a_check(self):
        # One feed accepts the TLS connection and the request and then says nothing; a proxy
        # accepts the TCP connection and never answers the CONNECT.
        gate = threading.Event()
        self.addCleanup(gate.set)

        def silent(request):
            gate.wait(120)
            return 204, {}, b""

        self.svc.route(releases.ENDPOINT, silent, prefix=True)
        proxy = socket.socket()
        proxy.bind(("127.0.0.1", 0))
        proxy.listen(8)
        self.addCleanup(proxy.close)
        held = []
        threading.Thread(target=lambda: held.append(proxy.accept()), daemon=True).start()
        self.addCleanup(lambda: [c.close() for c, _ in held])

        # Both checks at once, in one job (the agent page runs its jobs one after another).
        proxy_url = "http://127.0.0.1:%d" % proxy.getsockname()[1]
        errors = self.agents.run("main", "return await Promise.all([{}, {proxy: %s}].map((o) => "
                                         "__shell.services.updater.check(o).then((v) => 'answered', (e) => e)))"
                                 % json.dumps(proxy_url), timeout=100)
        self.assertEqual(len(errors), 2)
        for error in errors:
            self.assertTrue(error.startswith("Timeout was reached"), error)
        self.assertTrue(held, "the shell connected to the silent proxy")

    def test_at_most_two_downloads_run_at_once(self):
        data = os.urandom(200000)
        path = releases.write(self.session.home, "slow.bin", data)
        signature = releases.sign(path, "0.3.0")
        gate = threading.Event()
        self.addCleanup(gate.set)

        def slow(request):
            def body():
                yield data[:1000]
                gate.wait(60)
                yield data[1000:]
            return 200, {"Content-Length": str(len(data))}, body()

        self.svc.route("/files/slow.bin", slow)
        self.serve_manifest(releases.manifest("0.3.0", self.svc.url("/files/slow.bin"), signature))
        self.agents.run("main", "window.us = []; for (let i = 0; i < 4; i++) "
                                "window.us.push(await __shell.services.updater.check()); return true")
        download = "await window.us[%d].download(() => {}); return true"
        # Two downloads at once, in one job (the agent page runs its jobs one after another).
        self.agents.run("main", "window.running = [0, 1].map((i) => window.us[i].download(() => {})"
                                ".then(() => 'stored', (e) => e)); return true")
        wait_until(lambda: len([r for r in self.svc.requests if r.path == "/files/slow.bin"]) == 2, timeout=20,
                   message="two downloads to start")
        self.assertEqual(self.agents.reject("main", download % 2),
                         "Another download cannot start: 2 releases are downloading already")
        gate.set()
        self.assertEqual(self.agents.run("main", "return await Promise.all(window.running)"), ["stored", "stored"])
        # The finished downloads gave their places back.
        self.assertTrue(self.agents.run("main", download % 3))


class LeftoversAtStart(SessionTestCase):
    """A start removes what killed installations left: their new files beside the AppImage
    and their backup directories; names of other kinds and directories a running installation
    holds stay."""

    def test_a_start_removes_what_killed_installations_left(self):
        apps = os.path.join(self.session.home, "Applications")
        tmp = self.session.tmp_dir
        cache = os.path.join(self.session.home, ".cache")
        for d in (apps, cache):
            os.makedirs(d, exist_ok=True)
        appimage = releases.write(apps, "ORMI.AppImage", b"#!/bin/sh\necho old\n", 0o755)

        def backup(directory, name):
            path = os.path.join(directory, name)
            os.mkdir(path, 0o700)
            releases.write(path, "current_app.AppImage", b"old")
            return path

        stale = [releases.write(apps, ".ormi-update-new-Ab12Cd", os.urandom(1 << 20), 0o600),
                 backup(tmp, "ormi-update-Xy34Zw"), backup(cache, "ormi-update-Qq11Ww")]
        kept = [releases.write(apps, ".ormi-update-new-mine", b"x"), releases.write(apps, "ormi-update-notes.txt", b"x"),
                backup(tmp, "ormi-update-other")]
        # An installation of another shell that is running now holds its directory's lock.
        running = backup(tmp, "ormi-update-Run123")
        lock = os.open(running, os.O_RDONLY | os.O_DIRECTORY)
        self.addCleanup(os.close, lock)
        fcntl.flock(lock, fcntl.LOCK_EX)

        svc = self.session.service()
        agents = Agents(svc)
        self.session.start_shell(env={"SSL_CERT_FILE": CERT(), "APPIMAGE": appimage})
        agents.wait_ready("main")
        wait_until(lambda: not any(os.path.lexists(p) for p in stale), timeout=20,
                   message="the leftovers to go: %r" % [p for p in stale if os.path.lexists(p)])
        for path in kept + [running, appimage]:
            self.assertTrue(os.path.exists(path), path)
        with open(appimage, "rb") as fh:
            self.assertEqual(fh.read(), b"#!/bin/sh\necho old\n")


if __name__ == "__main__":
    harness.main()
