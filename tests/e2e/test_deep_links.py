"""Deep links: a start-up link opens the service's page for its channel; a link
that arrives while the shell runs reaches the main page as "ormi-deeplink";
the page-side deep-link service; the desktop entry that routes ormi: links
from the desktop to the shell."""

import json
import os
import shutil
import unittest

import harness
from harness import SessionTestCase, wait_until

ORIGIN = harness.SERVICE_ORIGIN
REPO = harness.REPO_ROOT
DESKTOP_ENTRY = os.path.join(REPO, "packaging", "dev.solvar.ormi.desktop")

# A service page that reports its address and every page event, then runs the
# steps the test routes at /steps (page calls, in order) and reports each outcome.
STEP_PAGE = """
let deeplinkSeq = 0;
window.addEventListener('ormi-deeplink', (e) => report({kind: 'deeplink', detail: e.detail, seq: ++deeplinkSeq}), true);
report({kind: 'loaded', path: location.pathname + location.search});
(async () => {
  const steps = await (await fetch('/steps', {cache: 'no-store'})).json();
  for (const [i, step] of steps.entries()) {
    let out;
    try {
      if (step.subscribe) {
        await window.__shell.services.deepLink.onOpenUrl((urls) => report({kind: 'open-url', urls}));
        out = {ok: true, value: null};
      } else {
        out = {ok: true, value: await window.__shell.invoke(step.cmd, step.args || {})};
      }
    } catch (e) {
      out = {ok: false, error: String(e)};
    }
    report(Object.assign({kind: 'step', i}, out));
  }
  report({kind: 'steps-done'});
})();
"""


def emit(payload):
    return {"cmd": "plugin:event|emit", "args": {"event": "deep-link://new-url", "payload": payload}}


class StartupLink(SessionTestCase):
    """Without a window manager: nothing here needs one."""

    def start(self, args):
        svc = self.session.service()
        shell = self.session.start_shell(args)
        report = svc.wait_report({"kind": "loaded"}, timeout=30)
        return svc, shell, report

    def assert_no_hand_over(self, svc):
        # The start page never probed nor replaced itself with the bare /app.
        self.assertEqual([(r.method, r.path) for r in svc.requests if r.path == "/app"], [])

    def test_a_channel_link_opens_the_channel_page_directly(self):
        svc, shell, report = self.start(["ormi://channel/abc/"])
        self.assertEqual(report["path"], "/app?ch=abc")
        app_requests = [(r.method, r.path) for r in svc.requests if r.url_path == "/app"]
        self.assertEqual(app_requests, [("GET", "/app?ch=abc")])
        self.assert_no_hand_over(svc)
        self.assertTrue(shell.alive())

    def test_what_the_channel_is_made_of(self):
        cases = [
            ("ormi://other/x", "/app?ch=other/x"),
            ("ormi://channel/", "/app?ch="),
            # The URL parser serializes the link first, then the formed address.
            ("ormi://channel/a b?c=d", "/app?ch=a%20b?c=d"),
        ]
        svc = self.session.service()
        for link, path in cases:
            with self.subTest(link=link):
                requests, reports = svc.mark()
                shell = self.session.start_shell([link])
                self.assertEqual(svc.wait_report({"kind": "loaded"}, timeout=30, since=reports)["path"], path)
                self.assertEqual([r.path for r in svc.requests[requests:] if r.path == "/app"], [])
                shell.stop()
                self.session.bus.wait_name_gone("dev.solvar.ormi.SingleInstance", timeout=10)

    def test_no_page_event_at_start_up(self):
        svc = self.session.service()
        svc.page("/app", STEP_PAGE)
        svc.route("/steps", [emit(["ormi://channel/marker"])])
        self.session.start_shell(["ormi://channel/abc"])
        self.assertEqual(svc.wait_report({"kind": "loaded"}, timeout=30)["path"], "/app?ch=abc")
        # The first page event the page sees is the one it asked for itself.
        self.assertEqual(svc.wait_report({"kind": "deeplink"}, timeout=30)["detail"], "ormi://channel/marker")

    def test_vectors_without_a_link_hand_over_to_the_service_as_usual(self):
        svc = self.session.service()
        for args in (["ormi://channel/abc", "second"], ["https://example.com/app?ch=x"], ["ormix://channel/abc"],
                     [b"ormi://channel/\xff"]):
            with self.subTest(args=args):
                requests, reports = svc.mark()
                shell = self.session.spawn([harness.shell_binary()] + args, cwd=self.session.home, name="shell")
                self.assertEqual(svc.wait_report({"kind": "loaded"}, timeout=30, since=reports)["path"], "/app")
                self.assertEqual([(r.method, r.path) for r in svc.requests[requests:] if r.path == "/app"][:2],
                                 [("HEAD", "/app"), ("GET", "/app")])
                shell.stop()
                self.session.bus.wait_name_gone("dev.solvar.ormi.SingleInstance", timeout=10)


class PageSide(SessionTestCase):
    session_options = {"wm": True}

    def run_steps(self, steps, args=()):
        svc = self.session.service()
        svc.page("/app", STEP_PAGE)
        svc.route("/steps", steps)
        shell = self.session.start_shell(args)
        svc.wait_report({"kind": "steps-done"}, timeout=60)
        # Each report is a request of its own: "steps-done" may overtake the last steps.
        wait_until(lambda: len([r for r in svc.reports if r.get("kind") == "step"]) >= len(steps), timeout=20,
                   message="a report of every step")
        steps_out = sorted((r for r in svc.reports if r.get("kind") == "step"), key=lambda r: r["i"])
        return svc, shell, steps_out

    def test_link_events_from_a_page_reach_the_listener_unless_malformed(self):
        bad = [["not a url"], "ormi://channel/abc", {"url": "ormi://x"}, [1], ["ormi://ok", "bad one"], None, [[]]]
        steps = [emit(p) for p in bad] + [emit(["ormi://channel/good", "https://a.example/b?c"])]
        svc, _shell, out = self.run_steps(steps)
        self.assertTrue(out[-1]["ok"], out)
        # Only the well-formed list got through, each URL in order, as serialized.
        wait_until(lambda: len([r for r in svc.reports if r.get("kind") == "deeplink"]) >= 2, timeout=20)
        # Reports travel as separate requests: their arrival order is not the page's.
        events = [r["detail"] for r in sorted((r for r in svc.reports if r.get("kind") == "deeplink"),
                                              key=lambda r: r["seq"])]
        self.assertEqual(events, ["ormi://channel/good", "https://a.example/b?c"])

    def test_a_page_cannot_take_away_the_shells_own_link_listener(self):
        # Listener ids are counted from 1, the shell's own listeners first.
        steps = [{"cmd": "plugin:event|unlisten", "args": {"event": "deep-link://new-url", "eventId": i}}
                 for i in range(0, 32)] + [emit(["ormi://channel/still"])]
        svc, _shell, out = self.run_steps(steps)
        self.assertTrue(all(s["ok"] for s in out), out)
        self.assertEqual(svc.wait_report({"kind": "deeplink"}, timeout=20)["detail"], "ormi://channel/still")

    def test_the_deep_link_commands_are_refused(self):
        steps = [{"cmd": "plugin:deep-link|get_current"}, {"cmd": "plugin:deep-link|register", "args": {"protocol": "ormi"}},
                 {"cmd": "plugin:deep-link|unregister", "args": {"protocol": "ormi"}},
                 {"cmd": "plugin:deep-link|is_registered", "args": {"protocol": "ormi"}}]
        _svc, _shell, out = self.run_steps(steps)
        self.assertEqual([s.get("error") for s in out],
                         ["Command plugin:deep-link|%s not allowed by ACL" % c
                          for c in ("get_current", "register", "unregister", "is_registered")])

    def test_on_open_url_hands_the_page_each_accepted_link(self):
        svc, shell, out = self.run_steps([{"subscribe": True}])
        self.assertTrue(out[0]["ok"], out)
        self.assertEqual(self.session.spawn([harness.shell_binary(), "ormi://channel/abc"], cwd=self.session.home,
                                            name="later").wait(20), 0)
        self.assertEqual(svc.wait_report({"kind": "open-url"}, timeout=20)["urls"], ["ormi://channel/abc"])
        self.assertEqual(svc.wait_report({"kind": "deeplink"}, timeout=20)["detail"], "ormi://channel/abc")
        self.assertTrue(shell.alive())


class DesktopRoundTrip(SessionTestCase):
    """The packaged desktop entry, installed in the session's own XDG data dir
    and made the handler of x-scheme-handler/ormi, routes `gio open` to the shell."""

    session_options = {"wm": True}

    def setUp(self):
        super().setUp()
        env = self.session.env
        apps = os.path.join(env["XDG_DATA_HOME"], "applications")
        os.makedirs(apps, exist_ok=True)
        shutil.copy(DESKTOP_ENTRY, os.path.join(apps, "dev.solvar.ormi.desktop"))
        with open(os.path.join(env["XDG_CONFIG_HOME"], "mimeapps.list"), "w") as fh:
            fh.write("[Default Applications]\nx-scheme-handler/ormi=dev.solvar.ormi.desktop\n")
        # The entry runs `ormi-desktop` from the search path, as an installed package would.
        os.symlink(harness.shell_binary(), os.path.join(self.session.bin_dir, "ormi-desktop"))
        handler = self.session.run(["gio", "mime", "x-scheme-handler/ormi"], check=True).stdout
        self.assertIn("dev.solvar.ormi.desktop", handler)

    def gio_open(self, uri):
        # Its output goes to files: a shell that gio starts keeps gio's output open.
        p = self.session.spawn(["gio", "open", uri], cwd=self.session.home, name="gio")
        self.assertEqual(p.wait(timeout=30), 0, p.stderr())

    def test_a_link_opened_on_the_desktop_reaches_the_running_shell(self):
        svc = self.session.service()
        shell = self.session.start_shell()
        win = self.session.x.wait_window(pid=shell.pid, name="ORMI", viewable=True, timeout=30)
        svc.wait_report({"kind": "loaded"}, timeout=30)
        win.iconify()
        wait_until(win.hidden, timeout=10)
        self.gio_open("ormi://channel/abc")
        self.assertEqual(svc.wait_report({"kind": "deeplink"}, timeout=30)["detail"], "ormi://channel/abc")
        wait_until(win.shown, timeout=10, message="the main window raised")
        self.assertEqual(len(self.session.x.windows(wm_class="dev.solvar.ormi")), 1)

    def test_a_link_opened_on_the_desktop_starts_the_shell_on_its_channel(self):
        svc = self.session.service()
        self.gio_open("ormi://channel/abc")
        self.assertEqual(svc.wait_report({"kind": "loaded"}, timeout=30)["path"], "/app?ch=abc")
        self.session.x.wait_window(wm_class="dev.solvar.ormi", viewable=True, timeout=30)


if __name__ == "__main__":
    harness.main()
