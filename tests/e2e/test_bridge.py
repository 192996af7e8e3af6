"""The command bridge as pages see it: results and rejection texts, the capability
table by real frame origin, the shell's bare commands and the page link hook."""

import json
import os
import unittest

import harness
from harness import SessionTestCase, wait_until

ORIGIN = harness.SERVICE_ORIGIN
OTHER_PORT = harness.SERVICE_PORT + 1

# Runs each [identifier, args] call in turn and reports {kind, results: [{ok, value|error}]}.
CALLS_SCRIPT = """
async function runCalls(kind, calls, reportTo) {
  const results = [];
  for (const [cmd, args] of calls) {
    try {
      results.push({ok: true, value: await window.__shell.invoke(cmd, args)});
    } catch (e) {
      results.push({ok: false, error: e});
    }
  }
  const body = JSON.stringify({kind, results, bridge: !!window.__shell});
  if (reportTo) {
    fetch(reportTo, {method: 'POST', mode: 'no-cors', body});
  } else {
    report(JSON.parse(body));
  }
}
"""


def page_running(kind, calls, report_to=None):
    return CALLS_SCRIPT + "runCalls(%s, %s, %s);" % (json.dumps(kind), json.dumps(calls), json.dumps(report_to))


def local_page(kind, calls):
    """A start page for ORMI_TEST_START_PAGE: local content that reports to the service."""
    return ("<!DOCTYPE html><html><body><script>%s</script></body></html>"
            % page_running(kind, calls, ORIGIN + "/report"))


class ServicePage(SessionTestCase):
    def start(self, script, env=None):
        svc = self.session.service()
        svc.page("/app", script)
        shell = self.session.start_shell(env=env)
        return svc, shell

    def test_granted_and_refused_calls_from_the_service(self):
        calls = [
            ["plugin:app|version", {}],
            ["plugin:menu|new", {}],
            ["plugin:window|set_title", {"title": "x"}],
            ["plugin:process|exit", {"code": 3}],
            ["plugin:deep-link|get_current", {}],
            ["plugin:nope|x", {}],
            ["open_in_browser", {"url": ORIGIN + "/docs"}],
            ["install_local_server", {}],
            ["plugin:window|is_maximized", {}],
            ["plugin:event|listen", {"event": "x", "target": {"kind": "Any"}}],
            ["plugin:event|emit", {"event": "bad name!", "payload": 1}],
            ["plugin:opener|open_url", {"url": "mailto:someone@example.com"}],
            ["plugin:window|minimize", {"label": "no-such-window"}],
        ]
        svc, shell = self.start(page_running("calls", calls))
        results = svc.wait_report({"kind": "calls"}, timeout=30)["results"]
        expected = [
            {"ok": True, "value": "0.2.9"},
            {"ok": False, "error": "Command plugin:menu|new not allowed by ACL"},
            {"ok": False, "error": "Command plugin:window|set_title not allowed by ACL"},
            {"ok": False, "error": "Command plugin:process|exit not allowed by ACL"},
            {"ok": False, "error": "Command plugin:deep-link|get_current not allowed by ACL"},
            {"ok": False, "error": "Command plugin:nope|x not allowed by ACL"},
            {"ok": False, "error": "Command open_in_browser not allowed by ACL"},
            {"ok": False, "error": "Command install_local_server not allowed by ACL"},
            {"ok": True, "value": False},
            {"ok": False, "error": "invalid args `handler` for command `listen`: "
                                   "command listen missing required key handler"},
            {"ok": False, "error": "Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`."},
            {"ok": False, "error": "Not allowed to open url mailto:someone@example.com"},
            {"ok": False, "error": "window not found"},
        ]
        self.assertEqual(results, expected)
        self.assertTrue(shell.alive())

    def test_frames_are_judged_by_their_own_origin(self):
        # A cross-origin frame (another port is another origin) gets nothing; a
        # same-origin frame is treated as the service.
        other = self.session.service(port=OTHER_PORT)
        other.page("/frame", page_running("cross-frame", [["plugin:app|version", {}]]))
        svc = self.session.service()
        svc.page("/same", page_running("same-frame", [["plugin:app|version", {}]]))
        svc.page("/app", "", body_html=(
            '<iframe src="https://127.0.0.1:%d/frame"></iframe><iframe src="/same"></iframe>'
            '<iframe srcdoc="<script>window.__shell && __shell.invoke(\'plugin:app|version\').then('
            'v => parent.postMessage({srcdoc: v}, \'*\'), e => parent.postMessage({srcdoc: e}, \'*\'))</script>">'
            '</iframe><script>addEventListener("message", m => report({kind: "srcdoc", value: m.data.srcdoc}))'
            '</script>' % OTHER_PORT))
        self.session.start_shell()
        cross = other.wait_report({"kind": "cross-frame"}, timeout=30)
        self.assertEqual(cross["results"], [{"ok": False, "error": "Command plugin:app|version not allowed by ACL"}])
        same = svc.wait_report({"kind": "same-frame"}, timeout=30)
        self.assertEqual(same["results"], [{"ok": True, "value": "0.2.9"}])
        srcdoc = svc.wait_report({"kind": "srcdoc"}, timeout=30)
        self.assertEqual(srcdoc["value"], "Command plugin:app|version not allowed by ACL")

    def test_a_page_of_another_origin_in_the_main_window_gets_nothing(self):
        other = self.session.service(port=OTHER_PORT)
        other.page("/elsewhere", page_running("elsewhere", [["plugin:app|version", {}],
                                                             ["plugin:ormi-notify|notify",
                                                              {"title": "t", "body": "b"}]]))
        svc = self.session.service()
        svc.page("/app", "location.href = 'https://127.0.0.1:%d/elsewhere';" % OTHER_PORT)
        self.session.start_shell()
        results = other.wait_report({"kind": "elsewhere"}, timeout=30)["results"]
        self.assertEqual([r["error"] for r in results],
                         ["Command plugin:app|version not allowed by ACL",
                          "Command plugin:ormi-notify|notify not allowed by ACL"])

    def test_malformed_calls_are_rejected_without_harm(self):
        script = """
        (async () => {
          const ipc = window.__shell_ipc;
          const answers = [];
          const ask = (payload) => new Promise((resolve) => ipc(payload, (t) => resolve(JSON.parse(t))));
          for (const p of ['not json', '[1,2]', '{"cmd": 5}', '{"cmd": "plugin:app|version", "args": []}',
                           '{"cmd": "plugin:app|version", "args": {"' + 'x'.repeat(1 << 20) + '": 1}}']) {
            answers.push(await ask(p));
          }
          answers.push(await window.__shell.invoke('plugin:app|version'));
          report({kind: 'malformed', answers});
        })();
        """
        svc, shell = self.start(script)
        answers = svc.wait_report({"kind": "malformed"}, timeout=30)["answers"]
        self.assertEqual(answers[:4], [{"ok": False, "error": "malformed command message"}] * 4)
        self.assertEqual(answers[4], {"ok": True, "value": "0.2.9"})
        self.assertEqual(answers[5], "0.2.9")


# Lists every member of the page interface a page can reach, in the names the page API
# document gives them, with the objects that are not frozen, and tries to replace parts.
MEMBERS_SCRIPT = """
const names = [], open = [];
const classes = {Channel: 'channel', Update: 'update'};
const skip = ['length', 'name', 'prototype'];
function walk(obj, path) {
  if (!Object.isFrozen(obj)) open.push(path);
  for (const key of Object.getOwnPropertyNames(obj)) {
    if (typeof obj === 'function' && skip.includes(key)) continue;
    const value = obj[key];
    const here = path + '.' + key;
    if (typeof value === 'function' && classes[key]) {
      names.push('new ' + here);
      if (!Object.isFrozen(value)) open.push(here);
      if (!Object.isFrozen(value.prototype)) open.push(here + '.prototype');
      for (const m of Object.getOwnPropertyNames(value.prototype)) {
        if (m !== 'constructor') names.push(classes[key] + '.' + m);
      }
      continue;
    }
    if (value && typeof value === 'object') walk(value, here);
    else names.push(here);
  }
}
walk(window.__shell, '__shell');
const channel = new __shell.Channel(() => {});
for (const k of Object.keys(channel)) names.push('channel.' + k);
channel.close();
for (const k of Object.keys(new __shell.services.updater.Update({}))) names.push('update.' + k);
names.push('window.__shell');
for (const g of ['__shell_ipc', '__shell_receive', '__shell_label']) if (g in window) names.push('window.' + g);
names.push('new Notification');
for (const k of Object.getOwnPropertyNames(Notification)) if (!skip.includes(k)) names.push('Notification.' + k);

const updater = __shell.services.updater, listen = __shell.event.listen, close = updater.Update.prototype.close;
const attempts = [
  () => { __shell.services.updater = {check: () => 'replaced'}; },
  () => { __shell.services.extra = {}; },
  () => { delete __shell.services.opener; },
  () => { __shell.event.listen = () => 'replaced'; },
  () => { __shell.services.updater.Update.prototype.close = () => 'replaced'; },
  () => { __shell.Channel.prototype.toJSON = () => 'replaced'; },
];
for (const attempt of attempts) { try { attempt(); } catch (e) {} }
const kept = {updater: __shell.services.updater === updater, extra: 'extra' in __shell.services,
              opener: !!__shell.services.opener, listen: __shell.event.listen === listen,
              close: updater.Update.prototype.close === close,
              channel: JSON.stringify(new __shell.Channel()).startsWith('{"__shellChannel"')};
report({kind: 'members', names, open, kept});
"""


def documented_members():
    """The members that the page API document's member table names, without their arguments."""
    with open(os.path.join(harness.REPO_ROOT, "docs", "page-api.md")) as fh:
        text = fh.read()
    table = text.split("## Every member a page can reach", 1)[1].split("\n## ", 1)[0]
    names = []
    for line in table.splitlines():
        if line.startswith("| `"):
            cell = line[3:].split("`", 1)[0].replace("\\|", "|")
            names.append(cell.split("(", 1)[0])
    return names


class PageInterface(SessionTestCase):
    def test_every_member_is_documented_and_nothing_can_be_replaced(self):
        svc = self.session.service()
        svc.page("/app", MEMBERS_SCRIPT)
        self.session.start_shell()
        report = svc.wait_report({"kind": "members"}, timeout=30)
        documented = documented_members()
        self.assertEqual(len(documented), len(set(documented)), "a member is listed twice")
        self.assertEqual(sorted(set(report["names"]) - set(documented)), [], "members pages reach, not documented")
        self.assertEqual(sorted(set(documented) - set(report["names"])), [], "documented members pages lack")
        self.assertEqual(report["open"], [], "parts of the interface a page can change")
        self.assertEqual(report["kept"], {"updater": True, "extra": False, "opener": True, "listen": True,
                                          "close": True, "channel": True})


class LocalContent(SessionTestCase):
    def start_local(self, calls, env=None):
        svc = self.session.service()
        path = os.path.join(self.session.home, "start.html")
        with open(path, "w") as fh:
            fh.write(local_page("local", calls))
        environment = {"ORMI_TEST_START_PAGE": path}
        environment.update(env or {})
        shell = self.session.start_shell(env=environment)
        return svc, shell

    def test_local_content_may_call_local_only_commands(self):
        xdg_open = self.session.record_command("xdg-open")
        svc, shell = self.start_local([
            ["plugin:window|title", {}],
            ["plugin:app|name", {}],
            ["plugin:process|exit", {"code": 1}],
            ["open_in_browser", {"url": ORIGIN + "/docs"}],
            ["open_in_browser", {"url": ORIGIN}],
            ["open_in_browser", {"url": "https://staging.ormi.test/x"}],
            ["open_in_browser", {}],
            ["open_in_browser", {"url": 5}],
            ["plugin:nope|x", {}],
            ["no_such_command", {}],
        ])
        results = svc.wait_report({"kind": "local"}, timeout=30)["results"]
        self.assertEqual(results[0], {"ok": True, "value": "ORMI"})
        self.assertEqual(results[1], {"ok": True, "value": "ORMI"})
        self.assertEqual(results[2], {"ok": False, "error": "Command plugin:process|exit not allowed by ACL"})
        self.assertEqual(results[3:6], [{"ok": True, "value": None}, {"ok": False, "error": "origin not allowed"},
                                        {"ok": True, "value": None}])
        self.assertEqual(results[6]["error"], "invalid args `url` for command `open_in_browser`: "
                                              "command open_in_browser missing required key url")
        self.assertEqual(results[7]["error"], "invalid args `url` for command `open_in_browser`: "
                                              "expected a string, not a number")
        self.assertEqual(results[8], {"ok": False, "error": "Command plugin:nope|x not allowed by ACL"})
        self.assertEqual(results[9], {"ok": False, "error": "Command no_such_command not found"})
        xdg_open.wait_call(lambda argv: argv[1:] == [ORIGIN + "/docs"], timeout=10)
        xdg_open.wait_call(lambda argv: argv[1:] == ["https://staging.ormi.test/x"], timeout=10)
        self.assertEqual(len(xdg_open.calls()), 2)

    def test_install_local_server_reports_a_missing_terminal(self):
        # A PATH that holds only the session's own programs: no terminal, whatever
        # this machine has installed.
        self.assertFalse(os.path.exists(os.path.join(self.session.bin_dir, "x-terminal-emulator")))
        svc, shell = self.start_local([["install_local_server", {}]], env={"PATH": self.session.bin_dir})
        results = svc.wait_report({"kind": "local"}, timeout=30)["results"]
        self.assertEqual(results, [{"ok": False, "error": "No such file or directory (os error 2)"}])

    def test_install_local_server_starts_the_installer_in_a_terminal(self):
        terminal = self.session.record_command("x-terminal-emulator")
        svc, shell = self.start_local([["install_local_server", {}], ["install_local_server", {}]])
        results = svc.wait_report({"kind": "local"}, timeout=30)["results"]
        self.assertEqual(results, [{"ok": True, "value": None}] * 2)
        wait_until(lambda: len(terminal.calls()) == 2, timeout=10, message="two terminals")
        self.assertEqual(terminal.calls()[0]["argv"][1:],
                         ["-e", "sh", "-c", "curl -fsSL %s/install.sh | sh; exec sh" % ORIGIN])

    def test_open_in_browser_without_xdg_open_still_resolves(self):
        # A PATH without xdg-open: nothing opens, the call still answers null.
        svc, shell = self.start_local([["open_in_browser", {"url": ORIGIN + "/"}]],
                                      env={"PATH": self.session.bin_dir})
        results = svc.wait_report({"kind": "local"}, timeout=30)["results"]
        self.assertEqual(results, [{"ok": True, "value": None}])


LINK_SCRIPT = """
const cases = %s;
const outcomes = [];
for (const c of cases) {
  const a = document.createElement('a');
  if (c.href !== undefined) a.href = c.href;
  if (c.target) a.target = c.target;
  const text = document.createElement('span');
  text.textContent = 'link';
  a.appendChild(text);
  let host = a;
  if (c.shadow) {
    host = document.createElement('div');
    host.attachShadow({mode: 'open'}).appendChild(a);
  }
  document.body.appendChild(host);
  const ev = new MouseEvent('click', Object.assign({bubbles: true, cancelable: true, composed: true, button: 0},
                                                   c.init || {}));
  if (c.cancelFirst) a.addEventListener('click', (e) => e.preventDefault(), {once: true});
  text.dispatchEvent(ev);
  outcomes.push(ev.defaultPrevented && !c.cancelFirst);
  host.remove();
}
report({kind: 'links', outcomes, href: location.href});
"""


class LinkHook(SessionTestCase):
    def test_new_window_links_open_in_the_desktop_handler(self):
        xdg_open = self.session.record_command("xdg-open")
        cases = [
            {"href": "https://example.com/blank", "target": "_blank"},                  # taken
            {"href": "https://example.com/ctrl", "init": {"ctrlKey": True}},            # taken
            {"href": "https://example.com/shift", "init": {"shiftKey": True}},          # taken
            {"href": "https://example.com/plain"},                                      # left to the page
            {"href": "https://example.com/meta", "target": "_blank", "init": {"metaKey": True}},
            {"href": "https://example.com/alt", "target": "_blank", "init": {"altKey": True}},
            {"href": "https://example.com/middle", "target": "_blank", "init": {"button": 1}},
            {"href": "https://example.com/cancelled", "target": "_blank", "cancelFirst": True},
            {"href": "mailto:someone@example.com", "target": "_blank"},                 # cancelled, refused
            {"href": "ftp://example.com/x", "target": "_blank"},                        # left to the page
            {"target": "_blank"},                                      # no href: not a link, left to the page
            {"target": "_blank", "init": {"ctrlKey": True}},           # no href, Ctrl held: still not a link
            # A click on the text inside a link in an open shadow root: the event reaches the
            # document retargeted to the shadow host; the link is found on its composed path.
            {"href": "https://example.com/shadow", "target": "_blank", "shadow": True},  # taken
            {"href": "https://example.com/shadow-plain", "shadow": True},               # left to the page
        ]
        svc = self.session.service()
        svc.page("/app", "", body_html="<script>%s</script>" % (LINK_SCRIPT % json.dumps(cases)))
        self.session.start_shell()
        report = svc.wait_report({"kind": "links"}, timeout=30)
        self.assertEqual(report["outcomes"], [True, True, True, False, False, False, False, False, True, False,
                                              False, False, True, False])
        self.assertEqual(report["href"], ORIGIN + "/app")
        taken = ["https://example.com/blank", "https://example.com/ctrl", "https://example.com/shift",
                 "https://example.com/shadow"]
        for url in taken:
            xdg_open.wait_call(lambda argv, url=url: argv[1:] == [url], timeout=30)
        # Only those reached the desktop: not the page's own address, which is what an
        # anchor without href resolves to.
        opened = sorted(c["argv"][1] for c in xdg_open.calls())
        self.assertEqual(opened, sorted(taken))


if __name__ == "__main__":
    harness.main()
