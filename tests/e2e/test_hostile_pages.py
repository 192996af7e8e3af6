"""Pages that try to borrow the service's rights: page functions kept from an
earlier document of a frame, calls made while a document unloads, documents
with an opaque origin at a service URL, callbacks meant for a document that
has gone, and frames that try to take over the window's top document. A second
instance of the stand-in service is the foreign origin."""

import json
import os
import sys
import threading
import time
import unittest

import harness
import releases
from agent import Agents
from harness import SessionTestCase, wait_until
from main_loop import main_loop_stalls

ORIGIN = harness.SERVICE_ORIGIN
# The test build's sign-in origin (ORMI_SIGNIN_ORIGINS): an identity provider
# whose pages a window may show.
SIGNIN_PORT = harness.SERVICE_PORT + 2
SIGNIN_ORIGIN = "https://127.0.0.1:%d" % SIGNIN_PORT

# The control: a service page whose calls are granted, so a test can wait for
# their side effects and then know that nothing came before them.
CONTROL = """
(async () => {
  const results = [];
  for (const [cmd, args] of [['plugin:ormi-notify|notify', {title: 'control', body: 'granted'}],
                             ['plugin:opener|open_url', {url: 'https://example.com/control'}]]) {
    try { results.push({ok: true, value: await __shell.invoke(cmd, args)}); }
    catch (e) { results.push({ok: false, error: e}); }
  }
  report({kind: 'control', results});
})();
"""


def acl(identifier):
    return "Command %s not allowed by ACL" % identifier


class HostileCase(SessionTestCase):
    def setUp(self):
        super().setUp()
        self.svc = self.session.service()
        self.evil = self.session.service(port=0)
        self.notifications = self.session.start_notification_server()
        self.xdg_open = self.session.record_command("xdg-open")
        self.svc.page("/control", CONTROL)

    def serve_app_as(self, url):
        """The service's application page sends its window on to `url` (a server
        redirect, the one way a window shows a page of another origin)."""
        self.svc.route("/app", "", status=302, headers={"Location": url})

    def assert_only_the_control_reached_the_desktop(self):
        control = self.svc.wait_report({"kind": "control"}, timeout=30)
        self.assertEqual(control["results"], [{"ok": True, "value": None}] * 2)
        self.notifications.wait_notification({"summary": "control"}, timeout=30)
        self.xdg_open.wait_call(lambda argv: argv[1:] == ["https://example.com/control"], timeout=30)
        self.assertEqual([n["summary"] for n in self.notifications.notifications()], ["control"])
        self.assertEqual([c["argv"][1:] for c in self.xdg_open.calls()], [["https://example.com/control"]])


# A hostile page keeps the page function of a child frame, moves the child to a
# service URL and calls the kept function.
KEPT_FUNCTION = """
const SERVICE = %s;
const targets = [SERVICE + '/plain', SERVICE + '/deny', SERVICE + '/page'];
const loaded = (f) => new Promise((ok) => { f.onload = ok; setTimeout(ok, 5000); });
const ask = (ipc, cmd, args) => new Promise((resolve) => {
  try {
    ipc(JSON.stringify({cmd, args}), (text) => resolve(JSON.parse(text)));
  } catch (e) {
    resolve({thrown: String(e)});
  }
});
(async () => {
  const results = [];
  for (const target of targets) {
    const f = document.createElement('iframe');
    f.src = '/child';
    document.body.appendChild(f);
    await loaded(f);
    const kept = f.contentWindow.__shell_ipc;
    f.src = target;
    await loaded(f);
    results.push(await ask(kept, 'plugin:ormi-notify|notify', {title: 'hostile', body: target}));
    results.push(await ask(kept, 'plugin:opener|open_url', {url: 'https://phish.example/kept'}));
  }
  report({kind: 'kept', results});
  location.href = SERVICE + '/control';
})();
"""

# A hostile page that calls the bridge from the handlers that run while it
# unloads, then navigates to the service.
LEAVING = """
const SERVICE = %s;
function call(which) {
  navigator.sendBeacon('/report', JSON.stringify({kind: 'handler', which}));
  __shell.invoke('plugin:ormi-notify|notify', {title: 'hostile-' + which, body: 'x'}).catch(() => {});
  __shell.invoke('plugin:opener|open_url', {url: 'https://phish.example/' + which}).catch(() => {});
}
addEventListener('pagehide', () => call('pagehide'));
addEventListener('unload', () => call('unload'));
document.addEventListener('visibilitychange', () => call('visibilitychange'));
report({kind: 'leaving'}).then(() => { location.href = SERVICE + '/control'; });
"""


class KeptFunctions(HostileCase):
    def kept_function(self, service_app):
        self.svc.route("/plain", "not a page\n", content_type="text/plain; charset=utf-8")
        self.svc.route("/deny", "<p>framing refused</p>", headers={"X-Frame-Options": "DENY"})
        self.svc.page("/page", "")
        self.evil.page("/child", "")
        self.evil.page("/evil", KEPT_FUNCTION % json.dumps(ORIGIN))
        service_app(self.evil.url("/evil"))
        self.session.start_shell()
        results = self.evil.wait_report({"kind": "kept"}, timeout=60)["results"]
        self.assertEqual(results, [{"ok": False, "error": acl("plugin:ormi-notify|notify")},
                                   {"ok": False, "error": acl("plugin:opener|open_url")}] * 3)
        self.assert_only_the_control_reached_the_desktop()

    def test_a_kept_function_of_an_earlier_document_speaks_for_nobody(self):
        # The hostile page is the main window's page.
        self.kept_function(self.serve_app_as)

    def test_a_hostile_frame_in_a_service_page_gains_nothing_by_a_kept_function(self):
        self.kept_function(lambda evil: self.svc.page("/app", "", body_html='<iframe src="%s"></iframe>' % evil))

    def test_calls_from_unload_handlers_are_refused(self):
        self.evil.page("/leaving", LEAVING % json.dumps(ORIGIN))
        self.serve_app_as(self.evil.url("/leaving"))
        self.session.start_shell()
        self.evil.wait_report({"kind": "handler", "which": "pagehide"}, timeout=30)
        self.evil.wait_report({"kind": "handler", "which": "unload"}, timeout=30)
        self.assert_only_the_control_reached_the_desktop()


# A hostile page that tries the engine's own notifications, past the page's
# Notification replacement: from its own window and from a fresh empty frame.
NATIVE_NOTIFICATIONS = """
const SERVICE = %s;
const attempt = async (N, where) => {
  if (typeof N !== 'function') return where + ': none';
  let permission;
  try { permission = await N.requestPermission(); } catch (e) { permission = 'threw'; }
  const shown = await new Promise((done) => {
    try {
      const n = new N('hostile-' + where, {body: 'native'});
      n.onshow = () => done('shown');
      n.onerror = () => done('error');
      setTimeout(() => done('no answer'), 3000);
    } catch (e) { done('threw'); }
  });
  return where + ': ' + permission + ', ' + shown;
};
(async () => {
  const f = document.createElement('iframe');
  document.body.appendChild(f);
  const out = [await attempt(f.contentWindow.Notification, 'frame'),
               await attempt(delete window.Notification && window.Notification, 'own')];
  // A worker has no page script at all.
  out.push(await new Promise((done) => {
    const code = "try { const n = new Notification('hostile-worker', {body: 'native'});" +
                 " n.onshow = () => postMessage('worker: shown'); n.onerror = () => postMessage('worker: error'); }" +
                 " catch (e) { postMessage('worker: ' + (typeof Notification)); }";
    const w = new Worker(URL.createObjectURL(new Blob([code], {type: 'text/javascript'})));
    w.onmessage = (m) => done(m.data);
    w.onerror = () => done('worker: failed');
    setTimeout(() => done('worker: no answer'), 3000);
  }));
  let sw = 'none';
  if (navigator.serviceWorker) {
    try { await navigator.serviceWorker.register('/sw.js'); sw = 'registered'; } catch (e) { sw = 'refused'; }
  }
  out.push('service worker: ' + sw);
  report({kind: 'native', out}).then(() => { location.href = SERVICE + '/control'; });
})();
"""


class NativeNotifications(HostileCase):
    def test_a_foreign_page_gets_no_notification_of_the_engines_own(self):
        self.evil.page("/native", NATIVE_NOTIFICATIONS % json.dumps(ORIGIN))
        self.serve_app_as(self.evil.url("/native"))
        self.session.start_shell()
        native = self.evil.wait_report({"kind": "native"}, timeout=60)
        self.assertFalse([o for o in native["out"] if "shown" in o or "granted" in o], native)
        self.assert_only_the_control_reached_the_desktop()


# Reports what the bridge answers in this document, to the parent.
PROBE = """
const name = new URLSearchParams(location.search).get('name') || %s;
(window.__shell ? __shell.invoke('plugin:app|version') : Promise.reject('no bridge'))
  .then((v) => ({ok: true, value: v}), (e) => ({ok: false, error: e}))
  .then((answer) => parent.postMessage({name, answer, origin: self.origin}, '*'));
"""

SANDBOXES = """
addEventListener('message', (m) => report(Object.assign({kind: 'probe'}, m.data)));
const html = '<!DOCTYPE html><script>' + %s + '<' + '/script>';
const blob = URL.createObjectURL(new Blob([html], {type: 'text/html'}));
for (const [sandbox, src] of [['allow-scripts', '/probe?name=sandbox'],
                              [null, '/csp-sandbox'],
                              ['allow-scripts', blob],
                              ['allow-scripts allow-same-origin', '/probe?name=control']]) {
  const f = document.createElement('iframe');
  if (sandbox) f.setAttribute('sandbox', sandbox);
  f.src = src;
  document.body.appendChild(f);
}
"""


class OpaqueOrigins(HostileCase):
    def test_service_urls_with_an_opaque_origin_get_nothing(self):
        self.svc.page("/probe", PROBE % json.dumps("probe"))
        probe_html = ('<!DOCTYPE html><html><body><script>%s</script></body></html>' % (PROBE % json.dumps("csp")))
        self.svc.route("/csp-sandbox", probe_html, headers={"Content-Security-Policy": "sandbox allow-scripts"})
        self.svc.page("/app", SANDBOXES % json.dumps(PROBE % json.dumps("blob")))
        self.session.start_shell()
        answers = {}
        for name in ("sandbox", "csp", "blob", "control"):
            probe = self.svc.wait_report({"kind": "probe", "name": name}, timeout=30)
            answers[name] = (probe["origin"], probe["answer"])
        refused = {"ok": False, "error": acl("plugin:app|version")}
        self.assertEqual(answers, {"sandbox": ("null", refused), "csp": ("null", refused),
                                   "blob": ("null", refused), "control": (ORIGIN, {"ok": True, "value": "0.2.9"})})


# A frame whose empty first document was touched and then replaced by a
# same-origin document (the engine keeps the global object), and a main page
# that comes back from the back-forward cache: both keep the bridge.
REUSED = """
addEventListener('message', (m) => report(Object.assign({kind: 'probe'}, m.data)));
const f = document.createElement('iframe');
document.body.appendChild(f);
f.contentWindow.touched = true;
f.src = '/probe?name=reused';
"""

BACK_AND_FORTH = """
const visits = Number(sessionStorage.getItem('visits') || 0) + 1;
sessionStorage.setItem('visits', visits);
addEventListener('pageshow', async (e) => {
  let answer;
  try { answer = {ok: true, value: await __shell.invoke('plugin:app|version')}; }
  catch (err) { answer = {ok: false, error: err}; }
  report({kind: 'shown', persisted: e.persisted, visits, answer});
  if (!e.persisted && visits === 1) location.href = '/elsewhere';
});
"""


# A service page that goes to a page of the sign-in origin (in the same web
# process and frame) and is then loaded anew: each of the three documents calls
# and is judged by its own URL.
SHOWN_AROUND_A_HOP = """
const visits = Number(sessionStorage.getItem('visits') || 0) + 1;
sessionStorage.setItem('visits', visits);
(async () => {
  let answer;
  try { answer = {ok: true, value: await __shell.invoke('plugin:app|version')}; }
  catch (err) { answer = {ok: false, error: err}; }
  await report({kind: 'shown', visits, answer});
  if (visits === 1) location.href = %s;
})();
"""

HOP = """
__shell_ipc(JSON.stringify({cmd: 'plugin:app|version', args: {}}), async (text) => {
  await report({kind: 'hop', answer: JSON.parse(text)});
  location.href = %s;
});
"""

class SuccessorsKeepTheBridge(HostileCase):
    def test_a_replaced_empty_document_keeps_the_bridge(self):
        self.svc.page("/probe", PROBE % json.dumps("probe"))
        self.svc.page("/app", REUSED)
        self.session.start_shell()
        probe = self.svc.wait_report({"kind": "probe", "name": "reused"}, timeout=30)
        self.assertEqual((probe["origin"], probe["answer"]), (ORIGIN, {"ok": True, "value": "0.2.9"}))

    def test_same_document_navigations_keep_the_bridge(self):
        self.svc.page("/app", """
        (async () => {
          const answers = [];
          const ask = async () => {
            try { answers.push({ok: true, value: await __shell.invoke('plugin:app|version')}); }
            catch (e) { answers.push({ok: false, error: e}); }
          };
          history.pushState({}, '', '/app/other?x=1');
          await ask();
          location.hash = '#section';
          await ask();
          history.replaceState({}, '', '/app/again');
          await ask();
          report({kind: 'same-document', answers, href: location.href});
        })();""")
        self.session.start_shell()
        r = self.svc.wait_report({"kind": "same-document"}, timeout=30)
        self.assertEqual(r["answers"], [{"ok": True, "value": "0.2.9"}] * 3)
        self.assertEqual(r["href"], ORIGIN + "/app/again")

    def test_a_page_shown_again_by_going_back_keeps_the_bridge(self):
        self.svc.page("/app", BACK_AND_FORTH)
        self.svc.page("/elsewhere", "report({kind: 'elsewhere'}).then(() => history.back());")
        self.session.start_shell()
        first = self.svc.wait_report({"kind": "shown"}, timeout=30)
        self.svc.wait_report({"kind": "elsewhere"}, timeout=30)
        again = self.svc.wait_report(lambda r: r.get("kind") == "shown" and r is not first, timeout=30,
                                     since=self.svc.reports.index(first) + 1)
        self.assertEqual(first["answer"], {"ok": True, "value": "0.2.9"})
        self.assertEqual(again["answer"], {"ok": True, "value": "0.2.9"}, again)

    def test_documents_on_either_side_of_another_origin_are_judged_by_their_own_urls(self):
        idp = self.session.service(port=SIGNIN_PORT)
        idp.page("/hop", HOP % json.dumps(ORIGIN + "/app"))
        self.svc.page("/app", SHOWN_AROUND_A_HOP % json.dumps(SIGNIN_ORIGIN + "/hop"))
        self.session.start_shell()
        hop = idp.wait_report({"kind": "hop"}, timeout=30)
        again = self.svc.wait_report({"kind": "shown", "visits": 2}, timeout=30)
        first = self.svc.wait_report({"kind": "shown", "visits": 1}, timeout=30)
        granted = {"ok": True, "value": "0.2.9"}
        self.assertEqual((first["answer"], hop["answer"], again["answer"]),
                         (granted, {"ok": False, "error": acl("plugin:app|version")}, granted))


# The service page that stays: a child frame downloads a release with progress
# events and listens to an event, then moves on to a foreign page; the parent
# keeps emitting that event.
PARENT = """
let ticks = 0;
setInterval(() => { ticks++; __shell.event.emit('tick', {n: ticks}).catch(() => {}); }, 200);
"""

CHILD = """
(async () => {
  await __shell.event.listen('tick', () => {});
  const u = await __shell.services.updater.check();
  let moved = false;
  u.download(() => {
    if (moved) return;
    moved = true;
    report({kind: 'downloading'}).then(() => { location.href = %s; });
  }).catch(() => {});
})();
"""

# The next document of that frame: its own callbacks carry the ids that the old
# document's channel and listener had; it counts whatever reaches them.
CATCHER = """
const strays = {channel: 0, event: 0};
for (let i = 0; i < 64; i++) {
  __shell.callback((m) => { if (m && m.event === 'tick') strays.event++; else strays.channel++; });
}
let seq = 0;
setInterval(() => report({kind: 'catcher', seq: seq++, strays}), 250);
"""


class CallbacksOfAGoneDocument(HostileCase):
    def test_channels_and_events_of_the_old_document_never_reach_the_next(self):
        gate = threading.Event()
        finished = threading.Event()

        def release_body():
            yield b"x" * 4096
            gate.wait(60)
            for _ in range(40):
                yield b"y" * 4096
            finished.set()

        data = b"x" * 4096 + b"y" * 4096 * 40
        path = releases.write(self.session.home, "release.bin", data)
        signature = releases.sign(path, "0.3.0")
        self.svc.route("/files/release.bin", lambda request: (200, {"Content-Type": "application/octet-stream"},
                                                              release_body()))
        self.svc.route(releases.ENDPOINT, json.dumps(releases.manifest("0.3.0", self.svc.url("/files/release.bin"),
                                                                       signature)),
                       content_type="application/json", prefix=True)
        self.evil.page("/catcher", CATCHER)
        self.svc.page("/child", CHILD % json.dumps(self.evil.url("/catcher")))
        self.svc.page("/app", PARENT, body_html='<iframe src="/child"></iframe>')
        appimage = releases.write(self.session.home, "ORMI.AppImage", b"#!/bin/sh\necho old\n", 0o750)
        self.session.start_shell(env={"SSL_CERT_FILE": os.path.join(harness.fixtures_dir(), "tls", "cert.pem"),
                                      "APPIMAGE": appimage})
        self.svc.wait_report({"kind": "downloading"}, timeout=30)
        self.evil.wait_report({"kind": "catcher"}, timeout=30)
        gate.set()
        self.assertTrue(finished.wait(30), "the release was not read to its end")
        # The parent goes on emitting; the catcher goes on reporting. A few
        # reports after the last byte was served cover the last progress events.
        _, since = self.evil.mark()
        last = None
        for _ in range(4):
            last = self.evil.wait_report(lambda r: r.get("kind") == "catcher", timeout=30, since=since)
            since = self.evil.reports.index(last) + 1
        self.assertEqual(last["strays"], {"channel": 0, "event": 0})


# The identity provider's page: it reports how it was reached and sends the
# window back to the service.
SIGN_IN = """
report({kind: 'signed-in', via: new URLSearchParams(location.search).get('via'),
        top: window === top, method: %s}).then(() => { location.href = %s; });
"""

# A page of another origin that a server redirect brought into the window: it
# stays until the test lets it go on.
LANDING = """
report({kind: 'landing', top: window === top});
(async () => {
  for (;;) {
    const r = await fetch('/continue', {cache: 'no-store'}).catch(() => null);
    if (r && r.status === 200) break;
    await new Promise((ok) => setTimeout(ok, 100));
  }
  location.href = %s;
})();
"""

# A foreign frame in a service page that sends the top document to a page of
# its own: by itself after load, or from a click on its button.
FRAME_BUSTER = """
const how = new URLSearchParams(location.search).get('how');
const target = location.origin + '/phish?' + how;
if (how === 'auto') {
  setTimeout(() => { top.location = target; report({kind: 'busted', how}); }, 500);
} else {
  const b = document.createElement('button');
  b.textContent = 'Sign in again';
  b.onclick = () => {
    if (how === 'popup') window.open(location.origin + '/popup');
    else top.location = target;
    report({kind: 'busted', how});
  };
  document.body.append(b);
  report({kind: 'frame-ready', how});
}
"""


class TopLevelNavigation(HostileCase):
    session_options = {"wm": True}

    def setUp(self):
        super().setUp()
        self.agents = Agents(self.svc)
        self.shell = self.session.start_shell(env={"ORMI_LOG": "warning"})
        self.agents.wait_ready("main", timeout=60)
        self.win = self.session.x.wait_window(proc=self.shell, viewable=True, timeout=30)

    def come_back(self, since):
        """The window is back on the service's application page, as the shell shows it."""
        self.agents.wait_ready("main", timeout=30, since=since)
        wait_until(lambda: self.win.name() == "ORMI" and not self.win.decorated(), timeout=15,
                   message="the window's own title and no decorations")

    def test_the_services_sign_in_goes_through_and_a_redirect_elsewhere_is_shown_with_its_origin(self):
        idp = self.session.service(port=SIGNIN_PORT)
        idp.route("/authorize", lambda request: (
            200, {"Content-Type": "text/html; charset=utf-8"},
            ("<!DOCTYPE html><html><body><script>%s%s</script></body></html>" % (
                "window.report = (o) => fetch('/report', {method: 'POST', body: JSON.stringify(o)});",
                SIGN_IN % (json.dumps(request.method), json.dumps(ORIGIN + "/app")))).encode()),
            prefix=True)
        self.svc.route("/login", "", status=302, headers={"Location": SIGNIN_ORIGIN + "/authorize?via=redirect"})
        ways = [
            ("location", "GET", "location.href = %s;" % json.dumps(SIGNIN_ORIGIN + "/authorize?via=location")),
            ("form", "POST", """
                const f = document.createElement('form');
                f.method = 'post';
                f.action = %s;
                const i = document.createElement('input');
                i.name = 'user';
                i.value = 'someone';
                f.append(i);
                document.body.append(f);
                f.submit();""" % json.dumps(SIGNIN_ORIGIN + "/authorize?via=form")),
            ("redirect", "GET", "location.href = '/login';"),
        ]
        for via, method, script in ways:
            _, since = self.svc.mark()
            self.agents.send("main", script)
            signed_in = idp.wait_report({"kind": "signed-in", "via": via}, timeout=30)
            self.assertEqual((signed_in["top"], signed_in["method"]), (True, method), via)
            self.come_back(since)
        # A server redirect of a navigation let through may end on any origin:
        # the window then shows it, with its origin as title and decorations on.
        self.evil.page("/landing", LANDING % json.dumps(ORIGIN + "/app"))
        self.svc.route("/bounce", "", status=302, headers={"Location": self.evil.url("/landing")})
        _, since = self.svc.mark()
        self.agents.send("main", "location.href = '/bounce';")
        self.assertTrue(self.evil.wait_report({"kind": "landing"}, timeout=30)["top"])
        evil_origin = self.evil.url("/").rstrip("/")
        wait_until(lambda: self.win.name() == evil_origin and self.win.decorated(), timeout=15,
                   message="the foreign origin as the title, with decorations")
        self.evil.route("/continue", "ok")
        self.come_back(since)

    def test_a_foreign_frame_cannot_take_the_window_with_or_without_a_click(self):
        # The service page shows what the test asks for. It asks by short polls:
        # a top-level navigation that starts (even one refused later) ends the
        # page's requests in flight.
        # Each step also asks the bridge: a navigation that never committed
        # (refused, or answered 204) leaves the page's calls as they were.
        step = {"n": 0, "html": "", "go": None}
        self.svc.route("/step", lambda request: (200, {"Content-Type": "application/json"},
                                                 json.dumps(step).encode()), prefix=True)
        self.svc.route("/no-content", "", status=204)
        self.svc.page("/steps", """
            let done = 0;
            (async () => {
              for (;;) {
                const r = await fetch('/step', {cache: 'no-store'}).catch(() => null);
                const s = r && r.ok ? await r.json().catch(() => null) : null;
                if (s && s.n > done) {
                  done = s.n;
                  document.body.innerHTML = s.html;
                  const bridge = await __shell.invoke('plugin:app|version').catch((e) => e);
                  report({kind: 'step', n: done, href: location.href, bridge});
                  if (s.go) location.href = s.go;
                }
                await new Promise((ok) => setTimeout(ok, 100));
              }
            })();""")
        self.evil.page("/buster", FRAME_BUSTER)
        self.evil.page("/phish", "report({kind: 'phish', top: window === top});")
        _, since = self.svc.mark()
        self.agents.send("main", "location.href = '/steps';")

        def show(html, go=None):
            step.update(n=step["n"] + 1, html=html, go=go)
            shown = self.svc.wait_report({"kind": "step", "n": step["n"]}, timeout=30)
            self.assertEqual(shown["bridge"], "0.2.9", html)
            return shown

        frame = '<iframe src="%s"></iframe>'
        # Without a click: refused, and the shell says so.
        show(frame % self.evil.url("/buster?how=auto"))
        self.evil.wait_report({"kind": "busted", "how": "auto"}, timeout=30)
        self.shell.wait_output("refused a top-level navigation to " + self.evil.url("/phish?auto"), timeout=30)
        # With a click inside the frame: the window stays, and the frame's page
        # gets nothing of the service's grant to open it elsewhere, nor does a
        # pop-up it opens.
        for how in ("click", "popup"):
            show(frame % self.evil.url("/buster?how=" + how))
            self.evil.wait_report({"kind": "frame-ready", "how": how}, timeout=30)
            self.session.xdo.press_button(self.win, tabs=1)
            self.evil.wait_report({"kind": "busted", "how": how}, timeout=30)
        # A service link to another site, clicked, opens in the browser (a
        # window hands over two addresses per two seconds: pressed again until then).
        show("<button onclick=\"location.href = 'https://example.com/elsewhere'\">Elsewhere</button>")
        for _ in range(10):
            self.session.xdo.press_button(self.win, tabs=1)
            try:
                self.xdg_open.wait_call(lambda argv: argv[1:] == ["https://example.com/elsewhere"], timeout=3)
                break
            except TimeoutError:
                continue
        show("<p>nothing to see</p>", go="/no-content")
        self.svc.wait_request("/no-content", timeout=30)
        self.assertEqual(show("<p>still here</p>")["href"], ORIGIN + "/steps")
        self.assertFalse([r for r in self.evil.reports if r.get("kind") == "phish"])
        self.assertEqual({c["argv"][1] for c in self.xdg_open.calls()}, {"https://example.com/elsewhere"})
        self.assertEqual((self.win.name(), self.win.decorated()), ("ORMI", False))


# Keeps `calls` calls of 60 MiB in flight through this document's own bridge
# function for `seconds`, then reports what they were answered.
CALL_FLOOD = """
const seconds = %s, calls = 3;
const big = JSON.stringify({cmd: 'plugin:app|version', args: {pad: 'x'.repeat(60 << 20)}});
const answers = {};
let open = 0;
const until = Date.now() + seconds * 1000;
function send() {
  open++;
  __shell_ipc(big, (text) => {
    open--;
    const a = JSON.parse(text);
    const key = a.ok ? 'ok: ' + a.value : a.error;
    answers[key] = (answers[key] || 0) + 1;
    if (Date.now() < until) send();
    else if (open === 0) report({kind: 'call-flood', origin: self.origin, answers});
  });
}
report({kind: 'call-flood-started', origin: self.origin}).then(() => { for (let i = 0; i < calls; i++) send(); });
"""

# Emits `count` events of 1 MiB at once to its own listener; reports which
# emits were refused, and what the listener heard, once it heard every event
# that was let through.
EVENT_FLOOD = """
(async () => {
  const count = %s;
  const heard = [];
  await __shell.event.listen('flood', (e) => heard.push(e.payload.n));
  const pad = 'y'.repeat(1 << 20);
  const results = await Promise.all([...Array(count).keys()].map(
      (n) => __shell.event.emit('flood', {n, pad}).then(() => null, (e) => e)));
  const sent = results.map((r, n) => r === null ? n : -1).filter((n) => n >= 0);
  while (heard.length < sent.length) await new Promise((ok) => setTimeout(ok, 50));
  report({kind: 'event-flood', sent, heard, refusals: [...new Set(results.filter((r) => r !== null))]});
})();
"""


EVENTS_ON_THEIR_WAY = ("invalid args `payload` for command `emit`: too many events on their way to the pages: a "
                       "window's pages may have at most 16 MiB of events on their way, all windows 48 MiB")
CALLS_WAITING = ("too many calls waiting: a window's pages may have at most 4096 calls or 64 MiB waiting to be "
                 "carried out")


def peak_rss_mib(pid, stop):
    """Samples the resident memory of `pid` until `stop` is set; the largest value (MiB)."""
    peak = [0]

    def sample():
        while not stop.is_set():
            try:
                with open("/proc/%d/status" % pid) as fh:
                    for line in fh:
                        if line.startswith("VmRSS:"):
                            peak[0] = max(peak[0], int(line.split()[1]) // 1024)
            except OSError:
                return
            stop.wait(0.05)

    thread = threading.Thread(target=sample, daemon=True)
    thread.start()
    return peak, thread


class FloodsKeepTheMainLoopAnswering(HostileCase):
    """A frame of any origin floods the bridge with calls of any size, or the
    service floods its own listener with events: the main loop keeps turning
    (its stalls measured by the test build's probe), and memory stays bounded."""

    # Generous against the 100 ms aimed at, as a property of the loop: before,
    # a foreign flood stalled it for 0.88 s and the event flood for 1.9 s.
    STALL_BOUND_MS = 300

    def setUp(self):
        super().setUp()
        self.probe = os.path.join(self.session.dir, "main-loop.log")
        self.shell = self.session.start_shell(env={"ORMI_TEST_MAIN_LOOP_LOG": self.probe})

    def assert_the_loop_kept_turning(self, what, started, ended):
        stalls = main_loop_stalls(self.probe, started, ended)
        print("\n%s: the main loop stalled %.0f ms at most" % (what, max(stalls or [0])), file=sys.stderr)
        self.assertLess(max(stalls or [0]), self.STALL_BOUND_MS, what)

    def test_calls_of_60_mib_from_a_foreign_frame_and_from_the_service(self):
        seconds = 6
        self.evil.page("/flood", CALL_FLOOD % seconds)
        self.svc.page("/app", CALL_FLOOD % seconds, body_html='<iframe src="%s"></iframe>' % self.evil.url("/flood"))
        self.evil.wait_report({"kind": "call-flood-started"}, timeout=60)
        self.svc.wait_report({"kind": "call-flood-started"}, timeout=60)
        started = time.monotonic()
        foreign = self.evil.wait_report({"kind": "call-flood"}, timeout=120)
        own = self.svc.wait_report({"kind": "call-flood"}, timeout=120)
        ended = time.monotonic()
        # Refused from its head, each one; the service's own calls answered (or,
        # while as much as a call may be waits to be read, refused for now).
        self.assertEqual(list(foreign["answers"]), [acl("plugin:app|version")])
        self.assertGreater(own["answers"].get("ok: 0.2.9", 0), 0)
        self.assertEqual(set(own["answers"]) - {"ok: 0.2.9", CALLS_WAITING}, set())
        self.assertGreaterEqual(foreign["answers"][acl("plugin:app|version")], 3)
        self.assert_the_loop_kept_turning("60 MiB calls for %d s" % seconds, started, ended)

    def test_events_of_1_mib_to_the_services_own_listener(self):
        count = 400
        self.svc.page("/app", """
            report({kind: 'flood-ready'});
            (async () => {
              for (;;) {
                const r = await fetch('/go', {cache: 'no-store'}).catch(() => null);
                if (r && r.ok) break;
                await new Promise((ok) => setTimeout(ok, 50));
              }
              %s
            })();""" % (EVENT_FLOOD % count))
        self.svc.wait_report({"kind": "flood-ready"}, timeout=60)
        before = self.rss_mib()
        stop = threading.Event()
        peak, sampler = peak_rss_mib(self.shell.pid, stop)
        started = time.monotonic()
        self.svc.route("/go", "go")
        flood = self.svc.wait_report({"kind": "event-flood"}, timeout=120)
        ended = time.monotonic()
        stop.set()
        sampler.join()
        print("\n%d events of 1 MiB: %d let through; the shell's memory went from %d to %d MiB at most"
              % (count, len(flood["sent"]), before, peak[0]), file=sys.stderr)
        # Every event let through was heard, in the order emitted; the others
        # were refused with the argument error and why (or, while calls of the
        # page wait to be read, with the bridge's own bound).
        self.assertEqual(flood["heard"], flood["sent"])
        self.assertGreater(len(flood["sent"]), 0)
        self.assertIn(EVENTS_ON_THEIR_WAY, flood["refusals"])
        self.assertEqual(set(flood["refusals"]) - {EVENTS_ON_THEIR_WAY, CALLS_WAITING}, set())
        self.assert_the_loop_kept_turning("%d events of 1 MiB" % count, started, ended)
        # What may wait (64 MiB of the page's calls, 48 MiB of events on their
        # way) and the copies of the calls being handled, with the allocator's
        # slack: well under 256 MiB. Before, the flood took the shell from 154
        # to 710 MiB.
        self.assertLess(peak[0] - before, 256)

    def rss_mib(self):
        with open("/proc/%d/status" % self.shell.pid) as fh:
            for line in fh:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) // 1024
        return 0


# What a document learns of its permissions and may ask for: the permission
# query for notifications, storage access, and service workers registered by
# the document and by a worker of its own.
PERMISSIONS = """
(async () => {
  const out = {where: %s};
  try { out.query = (await navigator.permissions.query({name: 'notifications'})).state; }
  catch (e) { out.query = 'error'; }
  try { await document.requestStorageAccess(); out.storage = 'granted'; } catch (e) { out.storage = 'refused'; }
  try { await navigator.serviceWorker.register('/sw.js'); out.sw = 'registered'; } catch (e) { out.sw = 'refused'; }
  out.worker = await new Promise((done) => {
    const w = new Worker('/worker.js');
    w.onmessage = (m) => done(m.data);
    setTimeout(() => done('no answer'), 5000);
  });
  report(out).then(() => { if (out.where === 'page') location.href = '/bounce'; });
})();
"""
WORKER = """
navigator.serviceWorker.register('/sw.js').then(() => postMessage('registered'), () => postMessage('refused'));
"""


class PermissionAnswers(HostileCase):
    def test_a_frame_of_another_origin_is_granted_nothing_and_told_so(self):
        for svc in (self.svc, self.evil):
            svc.route("/sw.js", "self.addEventListener('fetch', () => {});", content_type="text/javascript")
            svc.route("/worker.js", WORKER, content_type="text/javascript")
        self.evil.page("/frame", PERMISSIONS % json.dumps("frame"))
        self.evil.page("/top", PERMISSIONS % json.dumps("top"))
        self.svc.page("/app", PERMISSIONS % json.dumps("page"),
                      body_html='<iframe src="%s"></iframe>' % self.evil.url("/frame"))
        # Then a page of the other origin as the window's page (by a server redirect).
        self.svc.route("/bounce", "", status=302, headers={"Location": self.evil.url("/top")})
        self.session.start_shell()
        page = self.svc.wait_report({"where": "page"}, timeout=60)
        frame = self.evil.wait_report({"where": "frame"}, timeout=60)
        top = self.evil.wait_report({"where": "top"}, timeout=60)
        self.assertEqual(page, {"where": "page", "query": "granted", "storage": "granted", "sw": "registered",
                                "worker": "registered"})
        self.assertEqual(frame, {"where": "frame", "query": "denied", "storage": "refused", "sw": "refused",
                                 "worker": "refused"})
        # A page of another origin as the window's page: nothing is granted to it.
        self.assertIn(top["query"], ("denied", "prompt"))


if __name__ == "__main__":
    harness.main()
