"""Downloads: only the service's pages may start one; files land in the download
directory under a safe, unique name, appear only when complete and are announced
by a desktop notification."""

import os

import harness
from agent import Agents
from harness import SessionTestCase, wait_until

OTHER_PORT = harness.SERVICE_PORT + 2

# Starts a download of `href` with the download attribute `name` (null: none).
DOWNLOAD = """
const a = document.createElement('a');
a.href = %s;
if (%s !== null) a.download = %s;
document.body.append(a);
a.click();
a.remove();
return true"""


def attachment(body, name=None):
    headers = {"Content-Type": "application/octet-stream"}
    if name is not None:
        headers["Content-Disposition"] = 'attachment; filename="%s"' % name
    return lambda request: (200, headers, body)


class Downloads(SessionTestCase):
    session_options = {"wm": False}

    def setUp(self):
        super().setUp()
        s = self.session
        self.dl = os.path.join(s.home, "Saved Files")
        os.makedirs(os.path.join(s.home, ".config"), exist_ok=True)
        with open(os.path.join(s.home, ".config", "user-dirs.dirs"), "w") as f:
            f.write('XDG_DOWNLOAD_DIR="$HOME/Saved Files"\n')
        self.notes = s.start_notification_server()
        self.svc = s.service()
        self.agents = Agents(self.svc)
        self.shell = s.start_shell()
        self.agents.wait_ready("main", timeout=60)
        self.home_before = self.home_files()

    def home_files(self):
        """The files of the home folder but the engine's caches and the shell's own window
        placement, which it writes once its window has settled (before or after the page loaded)."""
        own = os.path.join(self.session.home, ".config", "ormi-desktop", "window-state.json")
        found = set()
        for d, dirs, names in os.walk(self.session.home):
            dirs[:] = [x for x in dirs if x not in (".cache", ".local")]
            found |= {os.path.join(d, n) for n in names}
        return found - {own}

    def saved(self):
        return sorted(os.listdir(self.dl)) if os.path.isdir(self.dl) else []

    def download(self, href, name=None):
        import json
        self.agents.run("main", DOWNLOAD % (json.dumps(href), json.dumps(name), json.dumps(name)))

    def notice(self, summary, since=0):
        return self.notes.wait_notification({"summary": summary}, timeout=30, since=since)

    def test_two_downloads_get_unique_names_and_a_notification_each(self):
        self.svc.route("/files/report", attachment(b"a,b\n1,2\n", "report.csv"))
        self.download("/files/report")
        self.notice("Downloaded report.csv")
        self.download("/files/report")
        self.notice("Downloaded report (1).csv")
        self.assertEqual(self.saved(), ["report (1).csv", "report.csv"])
        with open(os.path.join(self.dl, "report.csv"), "rb") as f:
            self.assertEqual(f.read(), b"a,b\n1,2\n")
        # A blob made by the service's page downloads too, under its download name.
        self.agents.run("main", """
            const a = document.createElement('a');
            a.href = URL.createObjectURL(new Blob(['made here'], {type: 'text/plain'}));
            a.download = 'made.txt';
            document.body.append(a); a.click(); return true""")
        self.notice("Downloaded made.txt")

    def test_hostile_names_stay_inside_the_download_directory(self):
        cases = [
            ("../../.bashrc", "bashrc"),
            ("/etc/passwd", "passwd"),
            ("", None),
            ("x" * 10000 + ".txt", None),
            ("a\x01b\x1bc\x7fd.txt", None),
        ]
        self.svc.route("/files/plain", b"content")
        for i, (name, expected) in enumerate(cases):
            count = len(self.notes.notifications())
            self.download("/files/plain", name)
            note = self.notes.wait_notification(lambda n: n["summary"].startswith("Downloaded"), timeout=30,
                                                since=count)
            saved_name = note["summary"][len("Downloaded "):]
            if expected:
                self.assertEqual(saved_name, expected)
            self.assertIn(saved_name, self.saved())
            self.assertFalse(saved_name.startswith("."))
            self.assertLessEqual(len(saved_name.encode()), 200)
            self.assertFalse(any(ord(c) < 32 for c in saved_name))
        self.assertEqual(self.home_files() - self.home_before,
                         {os.path.join(self.dl, n) for n in self.saved()})
        self.assertFalse([n for n in self.saved() if n.endswith(".part")])

    def test_empty_file_and_a_dropped_connection(self):
        self.svc.route("/files/empty", attachment(b"", "empty.bin"))
        self.download("/files/empty")
        self.notice("Downloaded empty.bin")
        self.assertEqual(os.path.getsize(os.path.join(self.dl, "empty.bin")), 0)

        def dropped(request):
            def body():
                yield b"x" * 4096
                raise ConnectionError("the server goes away")
            return 200, {"Content-Disposition": 'attachment; filename="big.bin"', "Content-Length": "1000000",
                         "Content-Type": "application/octet-stream"}, body()

        self.svc.route("/files/big", dropped)
        self.download("/files/big")
        note = self.notice("Download failed")
        self.assertTrue(note["body"].startswith("big.bin: "), note)
        self.assertEqual(self.saved(), ["empty.bin"])

    def test_a_full_download_directory(self):
        os.makedirs(self.dl, exist_ok=True)
        r = self.session.run(["mount", "-t", "tmpfs", "-o", "size=64k", "tmpfs", self.dl])
        if r.returncode != 0:
            self.skipTest("cannot mount a tmpfs here: " + r.stderr.strip())
        self.addCleanup(lambda: self.session.run(["umount", "-l", self.dl]))
        self.svc.route("/files/huge", attachment(b"y" * (1024 * 1024), "huge.bin"))
        self.download("/files/huge")
        self.notice("Download failed")
        self.assertEqual(self.saved(), [])
        # The window goes on working, and a small file still fits.
        self.svc.route("/files/small", attachment(b"z" * 100, "small.bin"))
        self.download("/files/small")
        self.notice("Downloaded small.bin")
        self.assertEqual(self.saved(), ["small.bin"])

    def test_other_origins_cannot_download(self):
        other = self.session.service(port=OTHER_PORT)
        other.route("/attach", attachment(b"planted", "planted.txt"))
        origin = "https://127.0.0.1:%d" % OTHER_PORT
        # A cross-origin frame inside the service's page, loading an attachment and clicking one.
        other.page("/frame", "const a = document.createElement('a'); a.href = '/attach'; a.download = 'x.txt';"
                             "document.body.append(a); a.click(); report({kind: 'frame-clicked'});")
        self.agents.run("main", """
            for (const src of ['%s/attach', '%s/frame']) {
              const f = document.createElement('iframe'); f.src = src; document.body.append(f);
            }
            return true""" % (origin, origin))
        other.wait_report({"kind": "frame-clicked"}, timeout=30)
        # The frame's own address answered with an attachment (its click may be
        # refused before anything is fetched).
        other.wait_request("/attach", timeout=30)
        # A link from the service's page to a foreign file.
        self.download(origin + "/attach", "foreign.txt")
        # Something allowed afterwards, so the refused ones have surely been decided.
        self.svc.route("/files/ok", attachment(b"ok", "ok.txt"))
        self.download("/files/ok")
        self.notice("Downloaded ok.txt")
        self.assertEqual(self.saved(), ["ok.txt"])
        self.assertEqual(self.home_files() - self.home_before, {os.path.join(self.dl, "ok.txt")})
        self.assertFalse([n for n in self.notes.notifications() if "planted" in n["summary"] + n["body"]])


if __name__ == "__main__":
    harness.main()
