"""Updates end to end: a page checks the service's release feed, downloads the
release with progress events, the shell verifies its minisign signature,
replaces the AppImage and restarts into it."""

import json
import os
import stat
import unittest

import harness
import releases
from agent import Agents
from harness import SessionTestCase, wait_until

CHECK = "const u = await __shell.services.updater.check(%s); window.u = u; " \
        "return u && {version: u.version, currentVersion: u.currentVersion, date: u.date, body: u.body, " \
        "rawJson: u.rawJson, rid: u.rid, available: u.available}"
DOWNLOAD = "window.events = []; await window.u.download((e) => window.events.push(e)%s); return window.events"


class UpdateTestCase(SessionTestCase):
    def setUp(self):
        super().setUp()
        self.svc = self.session.service()
        self.agents = Agents(self.svc)
        self.appimage = releases.write(self.session.home, "ORMI.AppImage", b"#!/bin/sh\necho old\n", 0o750)
        self.shell = self.session.start_shell(env={"APPIMAGE": self.appimage})
        self.agents.wait_ready("main")

    def serve_manifest(self, body, status=200):
        self.svc.route(releases.ENDPOINT, json.dumps(body) if not isinstance(body, (bytes, str)) else body,
                       status=status, content_type="application/json", prefix=True)

    def serve_release(self, data, name="release.bin", legacy=False, version="0.3.0"):
        path = releases.write(self.session.home, name, data)
        signature = releases.sign(path, version, legacy=legacy)
        self.svc.route("/files/" + name, data, content_type="application/octet-stream")
        return self.svc.url("/files/" + name), signature

    def check(self, options=None):
        return self.agents.run("main", CHECK % json.dumps(options or {}))

    def check_error(self, options=None):
        return self.agents.reject("main", CHECK % json.dumps(options or {}))

    def http_libraries(self):
        """Which of the HTTP module and libcurl the shell has mapped."""
        with open("/proc/%d/maps" % self.shell.pid) as fh:
            names = {os.path.basename(line.split()[-1]) for line in fh if "/" in line}
        return {lib for lib in ("libormi-http.so", "libcurl.so") if any(n.startswith(lib) for n in names)}


class Check(UpdateTestCase):
    def test_newer_release_answers_metadata_and_equal_answers_null(self):
        # The HTTP module, and libcurl with it, come with the first request, not with the start-up.
        self.assertEqual(self.http_libraries(), set())
        url, sig = self.serve_release(b"x")
        self.serve_manifest(releases.manifest("v0.3.0", url, sig, pub_date="2026-12-01T10:00:00Z"))
        meta = self.check()
        self.assertEqual(self.http_libraries(), {"libormi-http.so", "libcurl.so"})
        self.assertEqual(meta["version"], "0.3.0")
        self.assertEqual(meta["currentVersion"], "0.2.9")
        self.assertEqual(meta["date"], "2026-12-01T10:00:00Z")
        self.assertEqual(meta["body"], "Fixes")
        self.assertTrue(meta["available"])
        self.assertIsInstance(meta["rid"], int)
        self.assertEqual(meta["rawJson"]["version"], "v0.3.0")
        # The manifest reaches the page as it was written, key order included.
        self.assertEqual(list(meta["rawJson"]), ["version", "notes", "platforms", "pub_date"])
        self.assertEqual(list(meta["rawJson"]["platforms"]["linux-x86_64-appimage"]), ["url", "signature"])
        request = self.svc.wait_request(lambda r: r.path.startswith(releases.ENDPOINT))
        self.assertEqual(request.path, releases.ENDPOINT + "?target=linux&arch=x86_64&current=0.2.9")
        self.assertEqual(request.header("Accept"), "application/json")
        self.assertTrue(request.header("User-Agent").startswith("ormi-updater/"))

        self.serve_manifest(releases.manifest("0.2.9", url, sig))
        self.assertIsNone(self.check())
        self.serve_manifest(releases.manifest("0.2.1", url, sig))
        self.assertIsNone(self.check())
        self.assertEqual(self.check({"allowDowngrades": True})["version"], "0.2.1")

    def test_feed_errors_reach_the_page_as_text(self):
        url, sig = self.serve_release(b"x")
        self.serve_manifest(releases.manifest("0.3.0", url, sig, platforms=("darwin-aarch64",)))
        self.assertEqual(self.check_error(), 'None of the fallback platforms `["linux-x86_64-appimage", '
                                             '"linux-x86_64"]` were found in the response `platforms` object')
        self.serve_manifest("{}", status=500)
        self.assertEqual(self.check_error(), "Could not fetch a valid release JSON from the remote")
        self.serve_manifest(b"", status=204)
        self.assertIsNone(self.check())
        self.assertTrue(self.check_error({"timeout": "soon"}).startswith(
            "invalid args `timeout` for command `check`: "))

    def test_headers_pass_through_and_later_pairs_replace_earlier(self):
        url, sig = self.serve_release(b"x")
        self.serve_manifest(releases.manifest("0.3.0", url, sig))
        self.check({"headers": {"X-Fleet": "a", "Authorization": "Bearer t"}})
        request = self.svc.wait_request(lambda r: r.path.startswith(releases.ENDPOINT))
        self.assertEqual(request.header("X-Fleet"), "a")
        self.assertEqual(request.header("Authorization"), "Bearer t")
        # The command takes pairs as given (the page script's Headers would have joined
        # repeated names): a later pair of the same name, in any case, replaces the earlier
        # one, for the check and for the download that follows it.
        requests_before, _ = self.svc.mark()
        self.agents.run("main", "const m = await __shell.invoke('plugin:updater|check', {headers: %s}); "
                                "window.u = new __shell.services.updater.Update(m); "
                                "await window.u.download(() => {}); return true"
                        % json.dumps([["X-Fleet", "a"], ["Authorization", "Bearer t"], ["x-fleet", "b"],
                                      ["X-FLEET", "c"]]))
        sent = [r for r in self.svc.requests[requests_before:]
                if r.path.startswith(releases.ENDPOINT) or r.path == "/files/release.bin"]
        self.assertEqual([r.url_path for r in sent], [releases.ENDPOINT, "/files/release.bin"])
        for request in sent:
            with self.subTest(request.url_path):
                self.assertEqual([v for k, v in request.headers if k.lower() == "x-fleet"], ["c"])
                self.assertEqual(request.header("Authorization"), "Bearer t")


class Download(UpdateTestCase):
    def test_download_reports_progress_then_install_replaces_the_appimage(self):
        data = os.urandom(300000)
        url, sig = self.serve_release(data)
        self.serve_manifest(releases.manifest("0.3.0", url, sig))
        self.check()
        events = self.agents.run("main", DOWNLOAD % "")
        self.assertEqual(events[0], {"event": "Started", "data": {"contentLength": len(data)}})
        self.assertEqual(events[-1], {"event": "Finished"})
        self.assertEqual([list(e) for e in events[:2]], [["event", "data"]] * 2)
        progress = [e["data"]["chunkLength"] for e in events[1:-1]]
        self.assertTrue(all(e["event"] == "Progress" for e in events[1:-1]))
        self.assertEqual(sum(progress), len(data))
        request = self.svc.wait_request(lambda r: r.path == "/files/release.bin")
        self.assertEqual(request.header("Accept"), "application/octet-stream")
        bytes_rid = self.agents.run("main", "window.b = window.u.downloadedBytes; await window.u.install(); "
                                            "return window.b")
        with open(self.appimage, "rb") as fh:
            self.assertEqual(fh.read(), data)
        self.assertEqual(stat.S_IMODE(os.stat(self.appimage).st_mode), 0o750)
        # The bytes were used up by the install: the same id again is refused.
        self.assertEqual(self.agents.reject("main", "window.u.downloadedBytes = window.b; await window.u.install()"),
                         "resource id %d is invalid" % bytes_rid)
        self.assertEqual(self.agents.reject("main", "const u = window.u; u.downloadedBytes = null; "
                                                    "await u.install()"),
                         "Update.install called before Update.download")

    def test_the_service_page_releases_what_it_checked_and_downloaded(self):
        # update.close() from the service's page frees the bytes and the record, through the
        # updater's own close; the platform's resources group stays local content's alone.
        url, sig = self.serve_release(b"payload")
        self.serve_manifest(releases.manifest("0.3.0", url, sig))
        self.check()
        self.agents.run("main", DOWNLOAD % "")
        ids = self.agents.run("main", "const ids = {record: window.u.rid, bytes: window.u.downloadedBytes}; "
                                      "await window.u.close(); return ids")
        self.assertIsInstance(ids["bytes"], int)
        invalid = "resource id %d is invalid"
        self.assertEqual(self.agents.reject("main", "await window.u.download(() => {})"), invalid % ids["record"])
        for rid in (ids["record"], ids["bytes"]):
            self.assertEqual(self.agents.reject("main", "await __shell.invoke('plugin:updater|close', {rid: %d})"
                                                        % rid), invalid % rid)
        self.assertEqual(self.agents.reject("main", "await __shell.invoke('plugin:resources|close', {rid: 1})"),
                         "Command plugin:resources|close not allowed by ACL")
        # Closing an update that was never downloaded closes its record alone.
        self.check()
        rid = self.agents.run("main", "await window.u.close(); return window.u.rid")
        self.assertEqual(self.agents.reject("main", "await window.u.close()"), invalid % rid)

    def test_gzip_tar_release_and_download_and_install(self):
        image = os.urandom(5000)
        archive = releases.tar_gz([("README", b"read me"), ("ORMI-0.3.0-x86_64.AppImage", image)])
        url, sig = self.serve_release(archive, name="ormi.tar.gz", legacy=True)
        self.serve_manifest(releases.manifest("0.3.0", url, sig))
        self.check()
        self.agents.run("main", "await window.u.downloadAndInstall(() => {}); return true")
        with open(self.appimage, "rb") as fh:
            self.assertEqual(fh.read(), image)

    def test_failed_downloads_leave_the_appimage_alone(self):
        url, sig = self.serve_release(b"payload")
        cases = [
            # (served body, status, signature, expected error, events)
            ("missing", 404, sig, "`Download request failed with status: 404 Not Found`", []),
            # An empty body sends Finished alone, then fails verification.
            ("empty", 200, sig, "Signature verification failed: the file does not match its signature",
             [{"event": "Finished"}]),
            ("tampered", 200, sig, "Signature verification failed: the file does not match its signature", None),
            ("notbase64", 200, "not base64!", None, None),
        ]
        for name, status, signature, error, events in cases:
            body = {"empty": b"", "tampered": b"payloaD"}.get(name, b"payload")
            self.svc.route("/files/" + name, body, status=status, content_type="application/octet-stream")
            self.serve_manifest(releases.manifest("0.3.0", self.svc.url("/files/" + name), signature))
            self.check()
            job = self.agents.send("main", "window.events = []; try { await window.u.download("
                                           "(e) => window.events.push(e)); return 'stored' } "
                                           "catch (e) { return {error: e, events: window.events} }")
            result = self.agents.result(job)["value"]
            self.assertIsInstance(result, dict, name)
            if error:
                self.assertEqual(result["error"], error, name)
            if events is not None:
                self.assertEqual(result["events"], events, name)
            if name == "notbase64":
                self.assertEqual(result["events"][-1], {"event": "Finished"})
                self.assertTrue(result["error"].startswith("Invalid base64"), result["error"])
        with open(self.appimage, "rb") as fh:
            self.assertEqual(fh.read(), b"#!/bin/sh\necho old\n")


class Restart(SessionTestCase):
    def test_install_then_restart_runs_the_new_file_with_the_same_arguments(self):
        svc = self.session.service()
        agents = Agents(svc)
        appimage = releases.write(self.session.home, "ORMI.AppImage",
                                  ("#!/bin/sh\nexec %s \"$@\"\n" % harness.shell_binary()).encode(), 0o755)
        marker = os.path.join(self.session.home, "restarted")
        new = ("#!/bin/sh\necho \"$@\" > %s\nexec %s \"$@\"\n" % (marker, harness.shell_binary())).encode()
        path = releases.write(self.session.home, "new.AppImage", new)
        sig = releases.sign(path, "0.3.0")
        svc.route("/files/new.AppImage", new, content_type="application/octet-stream")
        svc.route(releases.ENDPOINT, json.dumps(releases.manifest("0.3.0", svc.url("/files/new.AppImage"), sig)),
                  content_type="application/json", prefix=True)
        env = {"APPIMAGE": appimage}
        first = self.session.spawn([appimage, "--flag", "two words"], env=env, name="first")
        agents.wait_ready("main")
        bus_name = "dev.solvar.ormi.SingleInstance"
        old_owner = self.session.bus.wait_name(bus_name, timeout=10)
        _, reports_so_far = svc.mark()
        agents.send("main", "const u = await __shell.services.updater.check(); await u.downloadAndInstall(() => {}); "
                            "await __shell.services.process.relaunch(); return true")
        self.assertEqual(first.wait(timeout=30), 0)
        wait_until(lambda: os.path.exists(marker), timeout=30, message="the new file ran")
        with open(marker) as fh:
            self.assertEqual(fh.read(), "--flag two words\n")
        agents.wait_ready("main", since=reports_so_far)
        # The restarted shell is the first instance now.
        new_owner = self.session.bus.wait_name(bus_name, timeout=10)
        self.assertNotEqual(new_owner, old_owner)
        self.assertEqual(agents.run("main", "return await __shell.app.version()"), "0.2.9")


if __name__ == "__main__":
    harness.main()
