"""What a page's download and install of an update rely on: the headers the
download sends, the Started event without a declared length, and the bytes
resource that an install uses up."""

import json
import os

import harness
import releases
import test_updates

# Runs a download with the given options; answers the events and the ids the page holds.
DOWNLOAD_WITH = ("window.events = []; await window.u.download((e) => window.events.push(e), %s); "
                 "return {events: window.events, rid: window.u.rid, bytesRid: window.u.downloadedBytes}")
INSTALL = "return await __shell.invoke('plugin:updater|install', {updateRid: %d, bytesRid: %d})"


class DownloadContract(test_updates.UpdateTestCase):
    def release(self, data, svc=None, chunks=None):
        """Serves `data` (as `chunks` without a Content-Length when given) from `svc` and
        announces it; answers its path."""
        svc = svc or self.svc
        path = releases.write(self.session.home, "contract.bin", data)
        signature = releases.sign(path, "0.3.0")
        svc.route("/files/contract.bin", tuple(chunks) if chunks else data, content_type="application/octet-stream")
        self.serve_manifest(releases.manifest("0.3.0", svc.url("/files/contract.bin"), signature))
        return "/files/contract.bin"

    def test_download_headers_replace_the_headers_of_the_check(self):
        # The release lives on another host than the feed, as a download host would.
        host = self.session.service(port=0)
        path = self.release(b"release", svc=host)
        check_headers = {"Authorization": "Bearer secret", "X-Fleet": "a"}
        cases = [
            # (download options, headers expected at the download host; None: must be absent)
            ({}, {"Authorization": "Bearer secret", "X-Fleet": "a", "Accept": "application/octet-stream"}),
            ({"headers": {"X-Download": "1"}},
             {"X-Download": "1", "Authorization": None, "X-Fleet": None, "Accept": "application/octet-stream"}),
            ({"headers": {}}, {"Authorization": None, "X-Fleet": None, "Accept": "application/octet-stream"}),
            ({"headers": [["Accept", "application/x-release"], ["Authorization", "Bearer download"]]},
             {"Accept": "application/x-release", "Authorization": "Bearer download", "X-Fleet": None}),
        ]
        for options, expected in cases:
            self.check({"headers": check_headers})
            since, _ = host.mark()
            self.agents.run("main", DOWNLOAD_WITH % json.dumps(options))
            request = host.wait_request(path, since=since)
            for name, value in expected.items():
                self.assertEqual(request.header(name), value, (options, name))
            self.assertEqual(len([h for h in request.headers if h[0].lower() == "accept"]), 1, options)
        # The check itself carried the page's headers to the feed.
        feed = self.svc.wait_request(lambda r: r.path.startswith(releases.ENDPOINT))
        self.assertEqual(feed.header("Authorization"), "Bearer secret")

    def test_started_reports_the_declared_length_or_null(self):
        data = os.urandom(200000)
        cases = [
            # (served in chunks without a Content-Length, contentLength of Started)
            (False, len(data)),
            (True, None),
        ]
        for chunked, length in cases:
            chunks = [data[i:i + 65536] for i in range(0, len(data), 65536)] if chunked else None
            self.release(data, chunks=chunks)
            self.check()
            events = self.agents.run("main", DOWNLOAD_WITH % "{}")["events"]
            self.assertEqual(events[0], {"event": "Started", "data": {"contentLength": length}}, chunked)
            self.assertEqual(events[-1], {"event": "Finished"}, chunked)
            self.assertEqual(sum(e["data"]["chunkLength"] for e in events[1:-1]), len(data), chunked)

    def test_install_uses_up_the_bytes_but_keeps_the_record(self):
        first = os.urandom(4000)
        self.release(first)
        self.check()
        held = self.agents.run("main", DOWNLOAD_WITH % "{}")
        rid, bytes_rid = held["rid"], held["bytesRid"]
        self.assertIsInstance(bytes_rid, int)
        self.assertIsNone(self.agents.run("main", INSTALL % (rid, bytes_rid)))
        with open(self.appimage, "rb") as fh:
            self.assertEqual(fh.read(), first)
        # The same ids again: the bytes are gone, and nothing is written.
        os.chmod(self.appimage, 0o750)
        with open(self.appimage, "wb") as fh:
            fh.write(b"untouched")
        self.assertEqual(self.agents.reject("main", INSTALL % (rid, bytes_rid)),
                         "resource id %d is invalid" % bytes_rid)
        with open(self.appimage, "rb") as fh:
            self.assertEqual(fh.read(), b"untouched")
        # The update record is still there: a new download installs through it.
        again = self.agents.run("main", DOWNLOAD_WITH % "{}")
        self.assertEqual(again["rid"], rid)
        self.assertNotEqual(again["bytesRid"], bytes_rid)
        self.assertIsNone(self.agents.run("main", INSTALL % (rid, again["bytesRid"])))
        with open(self.appimage, "rb") as fh:
            self.assertEqual(fh.read(), first)


if __name__ == "__main__":
    harness.main()
