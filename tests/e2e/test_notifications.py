"""Desktop notifications: plugin:ormi-notify|notify, the notification service's
commands and the page's Notification API, seen from a service page and from a
real notification server on the session's bus."""

import os
import time
import unittest

import harness
from harness import SessionTestCase, wait_until

EXE = os.path.basename(os.environ.get("ORMI_BIN", "ormi-desktop"))

# Helpers for the scripted service page: call() runs one command and reports
# {kind: "call", name, ok, value | error}; calls run one after the other.
PRELUDE = """
const shell = window.__shell;
async function call(name, cmd, args) {
  let answer;
  try {
    const value = await shell.invoke(cmd, args);
    answer = {kind: 'call', name, ok: true, value: value === undefined ? null : value};
  } catch (e) {
    answer = {kind: 'call', name, ok: false, error: String(e)};
  }
  await report(answer);
  return answer;
}
async function waitFor(cond, ms) {
  const end = Date.now() + ms;
  while (!cond()) {
    if (Date.now() > end) return false;
    await new Promise((r) => setTimeout(r, 20));
  }
  return true;
}
"""


def script(body):
    return PRELUDE + "\n(async () => {\n" + body + "\n})().catch((e) => report({kind: 'page-error', error: String(e)}));"


def missing(key, command="notify"):
    return "invalid args `%s` for command `%s`: command %s missing required key %s" % (key, command, command, key)


def mistyped(key, wanted, got, command="notify"):
    """The shell's own words for a mistyped argument (never the JSON library's)."""
    return "invalid args `%s` for command `%s`: expected %s, not %s" % (key, command, wanted, got)


def option_mistyped(key, wanted, got):
    """A key inside `options` of plugin:notification|notify: the argument at fault is `options`."""
    return "invalid args `options` for command `notify`: key `%s`: expected %s, not %s" % (key, wanted, got)


class NotificationCase(SessionTestCase):
    """Starts the service with the page built from `body` at /app and the shell."""

    def open_page(self, body, server=True, env=None, parse_pause=0):
        """`parse_pause`: seconds the service waits between the page's head and its body, so
        that the shell's page scripts run and their first calls can be answered before the
        page's own script is parsed."""
        self.svc = self.session.service()
        self.server = self.session.start_notification_server() if server else None
        page = self.svc.page("/app", script(body))
        if parse_pause:
            head, rest = page.body.encode().split(b"<body>", 1)

            def slow(_request):
                def chunks():
                    # Enough for the engine to start the document rather than wait for more.
                    yield head + b"<!--" + b" " * 16384 + b"--><body>"
                    time.sleep(parse_pause)
                    yield rest
                return 200, {"Content-Type": "text/html; charset=utf-8"}, chunks()
            self.svc.route("/app", slow)
        self.shell = self.session.start_shell(env=env)
        return self.svc

    def answer(self, name, timeout=30):
        report = self.svc.wait_report(lambda r: r.get("kind") == "call" and r.get("name") == name, timeout=timeout)
        return report

    def resolved(self, name):
        a = self.answer(name)
        self.assertTrue(a["ok"], a)
        return a["value"]

    def rejected(self, name):
        a = self.answer(name)
        self.assertFalse(a["ok"], a)
        return a["error"]

    def notification(self, summary, body=None, timeout=15):
        pred = {"summary": summary} if body is None else {"summary": summary, "body": body}
        return self.server.wait_notification(pred, timeout=timeout)

    def expected(self, summary, body, icon=EXE, hints=None):
        return {"app_name": EXE, "replaces_id": 0, "app_icon": icon, "summary": summary, "body": body,
                "actions": [], "hints": hints or {}, "expire_timeout": -1}

    def bus_args(self, n):
        return {k: v for k, v in n.items() if k not in ("id", "sender")}


class OrmiNotify(NotificationCase):
    def test_one_notify_call_with_the_eight_arguments(self):
        self.open_page("""
            await call('plain', 'plugin:ormi-notify|notify', {title: 'Build done', body: 'ok \\u2713 <b>&amp;</b>'});
            await call('empty', 'plugin:ormi-notify|notify', {title: '', body: 'empty title'});
            await call('channel', 'plugin:ormi-notify|notify', {title: 'ch', body: 'string', channelId: 'builds'});
            await call('null-channel', 'plugin:ormi-notify|notify', {title: 'ch', body: 'null', channelId: null});
            await call('extra', 'plugin:ormi-notify|notify', {title: '  spaced  ', body: '', icon: 'x', sound: 'y'});
        """)
        for name in ("plain", "empty", "channel", "null-channel", "extra"):
            self.assertIsNone(self.resolved(name), name)
        cases = [("Build done", "ok \u2713 <b>&amp;</b>"), ("", "empty title"), ("ch", "string"), ("ch", "null"),
                 ("  spaced  ", "")]
        for summary, body in cases:
            n = self.notification(summary, body)
            self.assertEqual(self.bus_args(n), self.expected(summary, body))
        self.assertEqual(len(self.server.notifications()), len(cases))

    def test_two_quick_calls_make_two_notifications(self):
        self.open_page("""
            const args = {title: 'twice', body: 'same'};
            const both = await Promise.all([shell.invoke('plugin:ormi-notify|notify', args),
                                            shell.invoke('plugin:ormi-notify|notify', args)]);
            await report({kind: 'call', name: 'both', ok: true, value: both});
        """)
        self.assertEqual(self.resolved("both"), [None, None])
        both = wait_until(lambda: len(self.server.notifications()) >= 2 and self.server.notifications(),
                          timeout=15, message="two Notify calls")
        self.assertEqual(len(both), 2)
        for n in both:
            self.assertEqual(self.bus_args(n), self.expected("twice", "same"))
        self.assertNotEqual(both[0]["id"], both[1]["id"], "the second replaced the first")

    def test_argument_errors_send_nothing(self):
        self.open_page("""
            await call('none', 'plugin:ormi-notify|notify', {});
            await call('no-body', 'plugin:ormi-notify|notify', {title: 'T'});
            await call('body-only', 'plugin:ormi-notify|notify', {body: 'B'});
            await call('number-title', 'plugin:ormi-notify|notify', {title: 5, body: 'B'});
            await call('null-body', 'plugin:ormi-notify|notify', {title: 'T', body: null});
            await call('number-channel', 'plugin:ormi-notify|notify', {title: 'T', body: 'B', channelId: 7});
            await call('object-channel', 'plugin:ormi-notify|notify', {title: 'T', body: 'B', channelId: {}});
            await call('sentinel', 'plugin:ormi-notify|notify', {title: 'sentinel', body: 'last'});
        """)
        self.assertEqual(self.rejected("none"), missing("title"))
        self.assertEqual(self.rejected("no-body"), missing("body"))
        self.assertEqual(self.rejected("body-only"), missing("title"))
        self.assertEqual(self.rejected("number-title"), mistyped("title", "a string", "a number"))
        self.assertEqual(self.rejected("null-body"), mistyped("body", "a string", "null"))
        self.assertEqual(self.rejected("number-channel"), mistyped("channelId", "a string", "a number"))
        self.assertEqual(self.rejected("object-channel"), mistyped("channelId", "a string", "an object"))
        self.assertIsNone(self.resolved("sentinel"))
        self.notification("sentinel", "last")
        self.assertEqual([n["summary"] for n in self.server.notifications()], ["sentinel"])


class NotificationService(NotificationCase):
    def test_notify_with_options(self):
        self.open_page("""
            const n = (options) => ({options});
            await call('full', 'plugin:notification|notify', n({title: 'T', body: 'B'}));
            await call('untitled', 'plugin:notification|notify', n({body: 'no title'}));
            await call('empty', 'plugin:notification|notify', n({}));
            await call('icon', 'plugin:notification|notify', n({title: 'with icon', icon: '/usr/share/x.png'}));
            await call('sound', 'plugin:notification|notify', n({title: 'with sound', body: 's', sound: 'bell'}));
            await call('ignored', 'plugin:notification|notify', n({title: 'ignored', body: 'i', channelId: 'c',
                largeBody: 'l', summary: 's', actionTypeId: 'a', group: 'g', groupSummary: true,
                inboxLines: ['1', '2'], largeIcon: 'li', iconColor: '#fff', attachments: [{id: 'a', url: 'u'}],
                extra: {k: 1}, ongoing: false, autoCancel: true, silent: false, id: 4, unknownKey: [1]}));
            await call('bad-title', 'plugin:notification|notify', n({title: 1}));
            await call('bad-sound', 'plugin:notification|notify', n({title: 'x', sound: true}));
            await call('bad-ignored', 'plugin:notification|notify', n({title: 'x', ongoing: 'yes'}));
            await call('no-options', 'plugin:notification|notify', {});
            await call('options-string', 'plugin:notification|notify', {options: 'T'});
            await call('sentinel', 'plugin:notification|notify', n({title: 'sentinel'}));
        """)
        for name in ("full", "untitled", "empty", "icon", "sound", "ignored", "sentinel"):
            self.assertIsNone(self.resolved(name), name)
        self.assertEqual(self.bus_args(self.notification("T", "B")), self.expected("T", "B"))
        self.assertEqual(self.bus_args(self.notification("ORMI", "no title")), self.expected("ORMI", "no title"))
        self.assertEqual(self.bus_args(self.notification("ORMI", "")), self.expected("ORMI", ""))
        self.assertEqual(self.bus_args(self.notification("with icon")),
                         self.expected("with icon", "", icon="/usr/share/x.png"))
        self.assertEqual(self.bus_args(self.notification("with sound")),
                         self.expected("with sound", "s", hints={"sound-name": "bell"}))
        self.assertEqual(self.bus_args(self.notification("ignored")), self.expected("ignored", "i"))
        self.assertEqual(self.rejected("bad-title"), option_mistyped("title", "a string", "a number"))
        self.assertEqual(self.rejected("bad-sound"), option_mistyped("sound", "a string", "a boolean"))
        self.assertEqual(self.rejected("bad-ignored"), option_mistyped("ongoing", "a boolean", "a string"))
        self.assertEqual(self.rejected("no-options"), missing("options"))
        self.assertEqual(self.rejected("options-string"), mistyped("options", "an object", "a string"))
        self.notification("sentinel")
        self.assertEqual(len(self.server.notifications()), 7)

    def test_permission_commands_and_unhandled_commands(self):
        self.open_page("""
            await call('granted', 'plugin:notification|is_permission_granted', {});
            await call('request', 'plugin:notification|request_permission', {});
            await call('cancel', 'plugin:notification|cancel', {notifications: [1]});
            await call('get-active', 'plugin:notification|get_active', {});
        """)
        self.assertIs(self.resolved("granted"), True)
        self.assertEqual(self.resolved("request"), "granted")
        self.assertEqual(self.rejected("cancel"), "Command cancel not found")
        self.assertEqual(self.rejected("get-active"), "Command get_active not found")


class WebNotificationApi(NotificationCase):
    def test_constructor_sends_what_ormi_notify_sends(self):
        self.open_page("""
            const options = {body: 'B'};
            const made = new Notification('T', options);
            await report({kind: 'call', name: 'made', ok: true, value: {
                isNotification: made instanceof Notification, frozen: Object.isFrozen(options),
                title: options.title}});
            new Notification('untitled-options');
            await call('ormi', 'plugin:ormi-notify|notify', {title: 'T2', body: 'B'});
        """)
        self.assertEqual(self.resolved("made"), {"isNotification": True, "frozen": True, "title": "T"})
        self.assertIsNone(self.resolved("ormi"))
        from_api = self.notification("T", "B")
        from_command = self.notification("T2", "B")
        self.assertEqual(self.bus_args(from_api), dict(self.bus_args(from_command), summary="T"))
        self.assertEqual(self.bus_args(self.notification("untitled-options")), self.expected("untitled-options", ""))

    def test_permission_reads_granted_and_is_read_only(self):
        # The page's own script is parsed well after the permission check could have been
        # answered: it still reads "default" while the page loads.
        self.open_page(parse_pause=1, body="""
            const atLoad = Notification.permission;
            const granted = await waitFor(() => Notification.permission === 'granted', 10000);
            let thrown = null;
            try {
              Notification.permission = 'denied';
            } catch (e) {
              thrown = {isError: e instanceof Error, message: e.message};
            }
            const requested = await Notification.requestPermission();
            await report({kind: 'call', name: 'permission', ok: true, value: {
                atLoad, granted, thrown, after: Notification.permission, requested,
                afterRequest: Notification.permission,
                services: Object.keys(shell.services.notification).sort()}});
            const viaHelper = await shell.services.notification.notify({title: 'helper', body: 'h'});
            await report({kind: 'call', name: 'via-helper', ok: true, value: viaHelper});
        """)
        self.assertEqual(self.resolved("permission"), {
            "atLoad": "default", "granted": True, "thrown": {"isError": True, "message": "Readonly property"},
            "after": "granted", "requested": "granted", "afterRequest": "granted",
            "services": ["isPermissionGranted", "notify", "requestPermission"]})
        self.assertIsNone(self.resolved("via-helper"))
        self.assertEqual(self.bus_args(self.notification("helper", "h")), self.expected("helper", "h"))


class Undeliverable(NotificationCase):
    def test_without_a_notification_server_calls_still_resolve(self):
        self.open_page("""
            await call('first', 'plugin:ormi-notify|notify', {title: 'lost', body: 'nobody listens'});
            await call('service', 'plugin:notification|notify', {options: {title: 'lost too'}});
            await report({kind: 'first-done'});
            // The test answers /go once a notification server is up.
            const end = Date.now() + 20000;
            while (Date.now() < end && (await fetch('/go', {cache: 'no-store'})).status !== 200) {
              await new Promise((res) => setTimeout(res, 50));
            }
            await call('later', 'plugin:ormi-notify|notify', {title: 'later', body: 'delivered'});
        """, server=False)
        self.assertIsNone(self.resolved("first"))
        self.assertIsNone(self.resolved("service"))
        self.svc.wait_report({"kind": "first-done"}, timeout=15)
        self.server = self.session.start_notification_server()
        self.svc.route("/go", b"", status=200)
        self.assertIsNone(self.resolved("later"))
        self.assertEqual(self.bus_args(self.notification("later", "delivered")), self.expected("later", "delivered"))
        self.assertEqual([n["summary"] for n in self.server.notifications()], ["later"])
        self.assertTrue(self.shell.alive())

    def test_without_a_session_bus_calls_still_resolve(self):
        missing_bus = "unix:path=" + os.path.join(self.session.dir, "no-such-bus")
        self.open_page("""
            await call('ormi', 'plugin:ormi-notify|notify', {title: 'T', body: 'B'});
            await call('service', 'plugin:notification|notify', {options: {title: 'T'}});
            await call('after', 'plugin:notification|is_permission_granted', {});
        """, server=False, env={"DBUS_SESSION_BUS_ADDRESS": missing_bus})
        self.assertIsNone(self.resolved("ormi"))
        self.assertIsNone(self.resolved("service"))
        self.assertIs(self.resolved("after"), True)
        self.assertTrue(self.shell.alive())


class SilentServer(NotificationCase):
    """A peer owns org.freedesktop.Notifications and never answers a Notify call."""

    COUNT = 24

    def test_unanswered_notifications_hold_no_worker_and_new_window_still_answers(self):
        self.svc = self.session.service()
        self.server = self.session.start_notification_server(silent=True)
        self.svc.page("/app", script("""
            if (__shell.window.label !== 'main') return;
            const sent = [];
            for (let i = 0; i < %d; i++) {
              sent.push(i %% 2 ? shell.invoke('plugin:ormi-notify|notify', {title: 'silent ' + i, body: 'b'})
                              : shell.invoke('plugin:notification|notify', {options: {title: 'silent ' + i}}));
            }
            await report({kind: 'call', name: 'sent', ok: true, value: await Promise.all(sent)});
            await call('window', 'plugin:ormi-window|new_window', {});
        """ % self.COUNT))
        self.shell = self.session.start_shell()
        self.assertEqual(self.resolved("sent"), [None] * self.COUNT)
        # Well inside the 25 s each unanswered call waits for: no worker is held by one.
        self.assertIsNone(self.resolved_within("window", 15))
        # Every call is at the server (in the order shown) and none is answered.
        wait_until(lambda: len(self.server.notifications()) == self.COUNT, timeout=15,
                   message="%d Notify calls at the silent server" % self.COUNT)
        self.assertEqual([n["summary"] for n in self.server.notifications()],
                         ["silent %d" % i for i in range(self.COUNT)])
        self.assertTrue(self.shell.alive())

    def resolved_within(self, name, timeout):
        a = self.answer(name, timeout=timeout)
        self.assertTrue(a["ok"], a)
        return a["value"]


if __name__ == "__main__":
    harness.main()
