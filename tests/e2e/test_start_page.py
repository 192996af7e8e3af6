"""The built-in start page as the main window shows it: its probe of the service
and the line and button it shows when the probe fails, read from the page's
document. An observer script (ORMI_TEST_PAGE_SCRIPT, test builds) watches the
page's fetch calls and reports to a second service, which stays reachable while
the service itself is down."""

import json
import os

import harness
import releases
from agent import Agents
from harness import SessionTestCase, wait_until

# Placed into every page after the shell's own scripts; acts only on local
# content. It runs before the start page's script, so its load listener runs
# before the page's, and its fetch wrapper sees every probe.
OBSERVER = """
(() => {
  if (window !== window.top || /^https?:$/.test(location.protocol)) return;
  const reportTo = %s;
  const send = window.fetch.bind(window);
  const report = (o) => send(reportTo, {method: 'POST', mode: 'no-cors', body: JSON.stringify(o)});
  let loadAt = null;
  let probes = 0;
  window.addEventListener('load', () => { loadAt = performance.now(); });
  // What a reader of the page sees: the rendered text (hidden parts have none)
  // and the visible buttons' labels.
  const seen = () => ({
    text: document.body.innerText,
    buttons: Array.from(document.querySelectorAll('button'))
      .filter((b) => b.getClientRects().length > 0).map((b) => b.textContent),
  });
  window.fetch = function (input, init) {
    const n = ++probes;
    const at = performance.now();
    report(Object.assign({kind: 'probe', n, url: String(input), method: init && init.method,
                          mode: init && init.mode, sinceLoad: loadAt === null ? null : at - loadAt}, seen()));
    const answer = send(input, init);
    answer.then(() => report({kind: 'probe-answered', n}), () => {
      // The page handles the failure in its own rejection handler, queued
      // before this one; look once it has run.
      setTimeout(() => report(Object.assign({kind: 'probe-failed', n}, seen())), 0);
    });
    return answer;
  };
})();
"""


class StartPage(SessionTestCase):
    session_options = {"wm": True}

    def test_the_failed_probe_shows_the_line_and_retry_hands_over(self):
        svc = self.session.service()
        svc.down()
        reporter = self.session.service(port=0)
        observer = os.path.join(self.session.home, "observer.js")
        with open(observer, "w") as fh:
            fh.write(OBSERVER % json.dumps(reporter.url("/report")))
        shell = self.session.start_shell(env={"ORMI_TEST_PAGE_SCRIPT": observer})
        win = self.session.x.wait_window(pid=shell.pid, name="ORMI", viewable=True, timeout=30)

        first = reporter.wait_report({"kind": "probe", "n": 1}, timeout=30)
        self.assertEqual((first["url"], first["method"], first["mode"]),
                         (harness.SERVICE_ORIGIN + "/app", "HEAD", "no-cors"))
        self.assertIsNotNone(first["sinceLoad"], "the probe came before the page had loaded")
        self.assertGreaterEqual(first["sinceLoad"], 350)
        # Until the probe fails the page shows neither the line nor the button.
        self.assertNotIn("Can't reach ORMI.", first["text"])
        self.assertEqual(first["buttons"], [])

        failed = reporter.wait_report({"kind": "probe-failed", "n": 1}, timeout=30)
        self.assertIn("Can't reach ORMI.", failed["text"].splitlines())
        self.assertEqual(failed["buttons"], ["Retry"])
        self.assertIn("ORMI", failed["text"].splitlines())

        # Retry, pressed as a user would (the button is the page's one focusable
        # element), hides the line and probes again; the service answers now.
        # The window takes its title bar once the page says it is offline (and moves by the bar's
        # height): the keys go in after that, not into a window that is changing under them.
        wait_until(lambda: win.decorated(), timeout=15, message="the offline start page's title bar")
        svc.up()
        self.session.xdo.press_button(win, tabs=1)
        second = reporter.wait_report({"kind": "probe", "n": 2}, timeout=30)
        self.assertEqual((second["url"], second["method"], second["mode"]),
                         (harness.SERVICE_ORIGIN + "/app", "HEAD", "no-cors"))
        self.assertNotIn("Can't reach ORMI.", second["text"])
        self.assertEqual(second["buttons"], [])
        self.assertEqual(svc.wait_report({"kind": "loaded"}, timeout=30)["path"], "/app")
        self.assertEqual([(r.method, r.url_path) for r in svc.requests][:2], [("HEAD", "/app"), ("GET", "/app")])

    def test_the_hand_over_leaves_no_history_entry_to_go_back_to(self):
        # The service's page counts the window's history and steps back once. Had the start
        # page stayed in the history, Back would show it again (and it might hand over anew);
        # with it replaced, Back has nowhere to go and the page stays.
        svc = self.session.service()
        svc.page("/app", """
            report({kind: 'app', length: history.length}).then(() => {
              history.back();
              setTimeout(() => report({kind: 'stayed', length: history.length, href: location.href}), 500);
            });
        """)
        self.session.start_shell()
        first = svc.wait_report({"kind": "app"}, timeout=30)
        self.assertEqual(first["length"], 1, "the start page left an entry in the window's history")
        try:
            after = svc.wait_report(lambda r: r.get("kind") in ("stayed", "app"), timeout=15,
                                    since=svc.reports.index(first) + 1)
        except TimeoutError:
            self.fail("Back took the window away from the service's page")
        self.assertEqual(after, {"kind": "stayed", "length": 1, "href": harness.SERVICE_ORIGIN + "/app"})
        self.assertEqual([(r.method, r.url_path) for r in svc.requests if r.url_path == "/app"],
                         [("HEAD", "/app"), ("GET", "/app")])

    def test_a_server_certificate_the_development_authority_signed_is_trusted(self):
        # The test build's development trust is the fixture certificate, an authority
        # (CA:TRUE) as well as a server certificate. A server certificate it signed for
        # this host is trusted by the web views as by the update client; one it signed
        # for another name is not.
        tls = os.path.join(harness.fixtures_dir(), "tls")
        reporter = self.session.service(port=0)
        observer = os.path.join(self.session.home, "observer.js")
        with open(observer, "w") as fh:
            fh.write(OBSERVER % json.dumps(reporter.url("/report")))
        elsewhere = self.session.service(cert=os.path.join(tls, "signed-other-cert.pem"),
                                         key=os.path.join(tls, "signed-other-key.pem"))
        shell = self.session.start_shell(env={"ORMI_TEST_PAGE_SCRIPT": observer})
        win = self.session.x.wait_window(pid=shell.pid, name="ORMI", viewable=True, timeout=30)
        failed = reporter.wait_report({"kind": "probe-failed", "n": 1}, timeout=30)
        self.assertIn("Can't reach ORMI.", failed["text"].splitlines())
        self.assertEqual(elsewhere.requests, [])
        elsewhere.stop()

        svc = self.session.service(cert=os.path.join(tls, "signed-cert.pem"), key=os.path.join(tls, "signed-key.pem"))
        agents = Agents(svc)
        svc.route(releases.ENDPOINT, b"", status=204, prefix=True)
        self.session.xdo.press_button(win, tabs=1)  # Retry
        self.assertEqual(agents.wait_ready("main")["href"], harness.SERVICE_ORIGIN + "/app")
        self.assertEqual([(r.method, r.url_path) for r in svc.requests][:2], [("HEAD", "/app"), ("GET", "/app")])
        self.assertIsNone(agents.run("main", "return await __shell.services.updater.check()"))
        shell.stop(5)

        # A main window sent straight to the service (a start-up link) trusts it as well.
        _, since = svc.mark()
        self.session.start_shell(["ormi://channel/signed"], name="linked")
        ready = agents.wait_ready("main", since=since)
        self.assertEqual(ready["href"], harness.SERVICE_ORIGIN + "/app?ch=signed")


if __name__ == "__main__":
    harness.main()
