"""Pages that try to borrow the service's rights: page functions kept from an
earlier document of a frame, calls made while a document unloads, documents
with an opaque origin at a service URL, and callbacks meant for a document
that has gone. A second instance of the stand-in service is the foreign origin."""

import json
import os
import threading
import unittest

import harness
import releases
from harness import SessionTestCase, wait_until

ORIGIN = harness.SERVICE_ORIGIN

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
        self.kept_function(lambda evil: self.svc.page("/app", "location.href = %s;" % json.dumps(evil)))

    def test_a_hostile_frame_in_a_service_page_gains_nothing_by_a_kept_function(self):
        self.kept_function(lambda evil: self.svc.page("/app", "", body_html='<iframe src="%s"></iframe>' % evil))

    def test_calls_from_unload_handlers_are_refused(self):
        self.evil.page("/leaving", LEAVING % json.dumps(ORIGIN))
        self.svc.page("/app", "location.href = %s;" % json.dumps(self.evil.url("/leaving")))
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
        self.svc.page("/app", "location.href = %s;" % json.dumps(self.evil.url("/native")))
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


if __name__ == "__main__":
    harness.main()
