"""The windows as a user of a real window manager (openbox) meets them: resized
by a corner and an edge at human speed, the offline start page moved by its
title bar, the shell's own error page when the service cannot be loaded (and
the service back without any input), the page's keys."""

import json
import os
import subprocess
import threading
import time

import harness
from agent import Agents
from harness import SessionTestCase, wait_until

# Placed into every page: reports each top document's text and visible buttons
# to a second service, which stays reachable while the service is down.
OBSERVER = """
(() => {
  if (window !== window.top) return;
  const reportTo = %s;
  const send = window.fetch.bind(window);
  const seen = () => send(reportTo, {method: 'POST', mode: 'no-cors', body: JSON.stringify({
    kind: 'document', href: location.href, text: document.body ? document.body.innerText : '',
    buttons: Array.from(document.querySelectorAll('button')).filter((b) => b.getClientRects().length > 0)
      .map((b) => b.textContent),
    size: [innerWidth, innerHeight]})});
  window.addEventListener('load', () => setTimeout(seen, 0));
  window.addEventListener('resize', () => send(reportTo, {method: 'POST', mode: 'no-cors',
    body: JSON.stringify({kind: 'resized', size: [innerWidth, innerHeight]})}));
  // The start page shows its line once its probe has failed.
  new MutationObserver(seen).observe(document, {subtree: true, attributes: true, attributeFilter: ['hidden']});
})();
"""


class Frame(SessionTestCase):
    session_options = {"wm": True}

    def start(self, service_up=True):
        self.svc = self.session.service()
        if not service_up:
            self.svc.down()
        self.reporter = self.session.service(port=0)
        observer = os.path.join(self.session.home, "observer.js")
        with open(observer, "w") as fh:
            fh.write(OBSERVER % json.dumps(self.reporter.url("/report")))
        self.agents = Agents(self.svc)
        self.shell = self.session.start_shell(env={"ORMI_TEST_PAGE_SCRIPT": observer, "ORMI_LOG": "debug"})
        self.win = self.session.x.wait_window(proc=self.shell, name="ORMI", viewable=True, timeout=30)

    def mouse(self, x, y):
        # Not --sync: pointer motion is not reported while the window manager moves a window.
        self.session.xdo.run("mousemove", str(x), str(y))
        self.session.x.sync()

    def drag(self, start, by, steps=6):
        """Press, several small moves with pauses (as a hand does), release."""
        self.mouse(*start)
        self.session.xdo.down()
        for i in range(1, steps + 1):
            self.mouse(start[0] + by[0] * i // steps, start[1] + by[1] * i // steps)
            self.session.xdo.run("sleep", "0.05")
        self.session.xdo.up()

    def test_resized_by_a_corner_and_an_edge(self):
        self.start()
        self.agents.wait_ready("main", timeout=60)
        wait_until(lambda: not self.win.decorated(), timeout=15, message="main window undecorated")
        self.win.wait_stable_size()
        frame = self.win.frame()
        self.assertGreater(frame[0], 0, "the window has a frame to be resized by")
        self.assertEqual(self.agents.run("main", "return [innerWidth, innerHeight]"), [1280, 820])
        # (where, how far, the page's size after it)
        cases = [
            ("bottom-right corner", lambda g: (g.x + g.width - 2, g.y + g.height - 2), (-120, -60), [1160, 760]),
            ("right edge", lambda g: (g.x + g.width - 2, g.y + g.height // 2), (80, 0), [1240, 760]),
            ("bottom edge", lambda g: (g.x + g.width // 2, g.y + g.height - 2), (0, 40), [1240, 800]),
        ]
        for where, point, by, size in cases:
            with self.subTest(where=where):
                mark = self.reporter.mark()
                self.drag(point(self.win.geometry()), by)
                wait_until(lambda: any(r.get("size") == size for r in self.reporter.reports[mark[1]:]),
                           timeout=15, message="the page at %r after the %s" % (size, where))
                self.win.wait_stable_size()
                self.assertEqual(self.agents.run("main", "return [innerWidth, innerHeight]"), size)

    def test_the_offline_start_page_has_a_title_bar_to_move_it_by(self):
        self.start(service_up=False)
        offline = self.reporter.wait_report(lambda r: "Can't reach ORMI." in r.get("text", ""), timeout=30)
        self.assertEqual(offline["buttons"], ["Retry"])
        wait_until(self.win.decorated, timeout=15, message="a title bar on the offline start page")
        self.win.wait_stable_size()
        self.assertEqual(self.win.page_size(), (1280, 820), "the page keeps its size under the title bar")
        before = self.win.geometry()
        frame = self.win.frame()
        self.drag((before.x + frame[0] + 300, before.y + frame[0] // 2 + 12), (150, 90))
        wait_until(lambda: self.win.geometry()[:2] != before[:2], timeout=10, message="the window moved")
        # Back online, Retry hands over; the title bar goes.
        self.svc.up()
        self.session.xdo.press_button(self.win, tabs=1)
        self.agents.wait_ready("main", timeout=60)
        wait_until(lambda: not self.win.decorated(), timeout=15, message="no title bar on the service page")

    def test_a_failed_service_load_shows_the_error_page_and_the_service_comes_back_by_itself(self):
        self.start()
        ready = self.agents.wait_ready("main", timeout=60)
        wait_until(lambda: not self.win.decorated(), timeout=15, message="main window undecorated")
        self.svc.down()
        mark = self.reporter.mark()
        # F5 reloads: the load fails.
        self.session.xdo.focus(self.win)
        self.session.xdo.key("F5")
        failed = self.reporter.wait_report(lambda r: r.get("kind") == "document" and "Retry" in r.get("buttons", []),
                                           timeout=30, since=mark[1])
        self.assertIn("Can't reach ORMI.", failed["text"].splitlines())
        self.assertIn("ORMI", failed["text"].splitlines())
        wait_until(self.win.decorated, timeout=15, message="a title bar while the page is down")
        # The service listens again: the page comes back without any input.
        mark = self.svc.mark()
        self.svc.up()
        again = self.agents.wait_ready("main", timeout=60, since=mark[1])
        self.assertEqual(again["href"], ready["href"])
        wait_until(lambda: not self.win.decorated(), timeout=15, message="no title bar once the page is back")

    def test_a_load_that_is_stopped_or_becomes_a_download_shows_no_error_page(self):
        self.start()
        self.agents.wait_ready("main", timeout=60)
        wait_until(lambda: not self.win.decorated(), timeout=15, message="main window undecorated")
        # The page's own load report may come in after its agent is ready: take it first, so that
        # only documents that come after each case's action count.
        self.reporter.wait_report(lambda r: r.get("kind") == "document" and r.get("href") == harness.SERVICE_ORIGIN + "/app",
                                  timeout=30)
        release = threading.Event()
        self.addCleanup(release.set)

        def held(_request):
            release.wait(60)
            return 200, {}, b"<p>too late</p>"
        self.svc.route("/held", held)
        self.svc.route("/export.csv", b"a,b\n", content_type="text/csv",
                       headers={"Content-Disposition": 'attachment; filename="export.csv"'})
        downloaded = os.path.join(self.session.home, "Downloads", "export.csv")
        # (what the page does, until when it is under way)
        cases = [
            ("a navigation the page stops", "location.href = '/held'; setTimeout(() => window.stop(), 500)",
             lambda: self.svc.requests and any(r.path == "/held" for r in self.svc.requests)),
            ("a navigation that becomes a download", "location.href = '/export.csv'",
             lambda: os.path.exists(downloaded)),
        ]
        for name, action, under_way in cases:
            with self.subTest(name):
                mark = self.reporter.mark()
                self.agents.run("main", "window.loadMark = %s; %s; return 1" % (json.dumps(name), action))
                wait_until(under_way, timeout=15, message=name + " under way")
                # The same document goes on, and no other one (no error page) came in its place. (A
                # question to the page may be lost with the poll that the navigation cut: it is asked
                # again once the service has given up on that poll.)
                wait_until(lambda: self.agents.run("main", "return window.loadMark", timeout=6) == name,
                           timeout=30, ignore=(TimeoutError,))
                self.assertEqual(self.agents.run("main", "return location.href"), harness.SERVICE_ORIGIN + "/app")
                self.assertEqual([r for r in self.reporter.reports[mark[1]:] if r.get("kind") == "document"], [])
                self.assertFalse(self.win.decorated(), "no title bar: the page is shown")

    def test_a_certificate_failure_says_so(self):
        self.start()
        self.agents.wait_ready("main", timeout=60)
        tls = os.path.join(self.session.dir, "other-tls")
        os.makedirs(tls)
        cert, key = os.path.join(tls, "cert.pem"), os.path.join(tls, "key.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
                        "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", key, "-out", cert],
                       check=True, capture_output=True)
        # At the test build's sign-in origin: a window may show its pages.
        stranger = self.session.service(cert=cert, key=key, port=harness.SERVICE_PORT + 2)
        mark = self.reporter.mark()
        self.agents.send("main", "location.href = %s; return 1" % json.dumps(stranger.url("/docs")))
        failed = self.reporter.wait_report(lambda r: r.get("kind") == "document" and "Retry" in r.get("buttons", []),
                                           timeout=30, since=mark[1])
        self.assertIn("The connection to 127.0.0.1 is not secure: its certificate was not accepted.",
                      failed["text"].splitlines())


POPUP_PAGE = """
<button id="blank">blank</button> <button id="file">file</button> <button id="page">page</button>
<script>
document.getElementById('blank').addEventListener('click', () => {
  // A console's way to open a document it creates first: a blank window, navigated later.
  const w = window.open();
  report({kind: 'blank-opened', got: w !== null});
  setTimeout(() => { w.location = 'https://127.0.0.1:47443/notebooks/new-1'; }, 300);
});
document.getElementById('file').addEventListener('click', () => window.open('/files/data.csv', '_blank'));
document.getElementById('page').addEventListener('click', () => window.open('/docs', '_blank'));
report({kind: 'popups-ready'});
</script>
"""


class NewWindows(SessionTestCase):
    session_options = {"wm": True}

    def test_blank_popups_navigate_later_and_service_files_are_downloaded(self):
        svc = self.session.service()
        svc.page("/app", "", body_html=POPUP_PAGE)
        svc.route("/files/data.csv", b"a,b\n1,2\n", headers={"Content-Disposition": 'attachment; filename="data.csv"'},
                  content_type="text/csv")
        browser = self.session.record_command("xdg-open")
        shell = self.session.start_shell()
        win = self.session.x.wait_window(proc=shell, name="ORMI", viewable=True, timeout=30)
        svc.wait_report({"kind": "popups-ready"}, timeout=30)
        wait_until(lambda: not win.decorated(), timeout=15)
        # (button, what reaches the browser: the address, or None for a download); each
        # button is one Tab after the one pressed before
        cases = [("blank", harness.SERVICE_ORIGIN + "/notebooks/new-1"), ("file", None),
                 ("page", harness.SERVICE_ORIGIN + "/docs")]
        last = 0.0
        for button, opened in cases:
            with self.subTest(button=button):
                before = len(browser.calls())
                # A window hands on at most two new windows per two seconds: one at a time here.
                wait_until(lambda: time.monotonic() - last > 2.1, timeout=5)
                last = time.monotonic()
                self.session.xdo.press_button(win, tabs=1)
                if opened:
                    browser.wait_call(lambda argv, u=opened: argv[1:] == [u], timeout=15)
                else:
                    downloaded = os.path.join(self.session.home, "Downloads", "data.csv")
                    wait_until(lambda: os.path.exists(downloaded), timeout=15, message="the file downloaded")
                    with open(downloaded, "rb") as fh:
                        self.assertEqual(fh.read(), b"a,b\n1,2\n")
                    self.assertEqual(len(browser.calls()), before, "a file of the service never goes to the browser")
        self.assertTrue(svc.wait_report({"kind": "blank-opened"}, timeout=5)["got"])
        self.assertEqual(len(self.session.x.windows(pid=shell.pid, viewable=True)), 1, "no pop-up was shown")


if __name__ == "__main__":
    harness.main()
