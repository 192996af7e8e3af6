"""What pages may not do on their own: open windows (a user's request for one goes to
the desktop's browser, within the opener's scope), read the clipboard, or use
geolocation, cameras and the like. Copying from a click still works."""

import harness
from harness import SessionTestCase, wait_until

BUTTON = """
const b = document.createElement('button');
b.textContent = 'Go';
b.onclick = %s;
document.body.prepend(b);
return true"""


class PagePermissions(SessionTestCase):
    session_options = {"wm": True}

    def setUp(self):
        super().setUp()
        self.opener = self.session.record_command("xdg-open")
        self.start_on_agents(window=True)

    def click(self):
        self.session.xdo.press_button(self.win, tabs=1)

    def test_window_open_from_a_click_goes_to_the_desktop_and_never_without_one(self):
        # Without a user gesture: null, nothing opens, also a thousand times.
        self.assertEqual(self.agents.run("main", """
            let opened = 0;
            for (let i = 0; i < 1000; i++) if (window.open('https://example.test/auto?' + i) !== null) opened++;
            return opened"""), 0)
        self.agents.run("main", BUTTON % """() => {
            const w = window.open('https://example.test/clicked');
            for (let i = 0; i < 1000; i++) window.open('https://example.test/flood?' + i);
            window.open('ftp://example.test/never');
            report({kind: 'opened', value: w === null});
        }""")
        self.click()
        self.assertTrue(self.svc.wait_report({"kind": "opened"}, timeout=30)["value"])
        self.opener.wait_call(lambda argv: argv[1:] == ["https://example.test/clicked"], timeout=30)
        urls = [argv[1] for argv in (c["argv"] if isinstance(c, dict) else c for c in self.opener.calls())]
        self.assertFalse([u for u in urls if "auto" in u or u.startswith("ftp:")])
        # A flood from one click is cut to a couple of launches every two seconds.
        self.assertIn("https://example.test/clicked", urls)  # launchers record in the order they start
        self.assertLess(len(urls), 20, urls)
        # The page is still the one it was, in the one window there is.
        self.assertEqual(self.agents.run("main", "return location.pathname"), "/app")
        self.assertEqual(len(self.session.x.windows(pid=self.shell.pid, viewable=True)), 1)

    def test_paste_without_a_user_action_gets_nothing_and_copy_from_a_click_works(self):
        self.session.run(["sh", "-c", "printf other-program-secret | xclip -selection clipboard -i >/dev/null 2>&1"], check=True)
        result = self.agents.run("main", """
            const t = document.createElement('textarea');
            document.body.append(t); t.focus();
            const ok = document.execCommand('paste');
            let read = 'no-answer';
            try {
              read = await Promise.race([navigator.clipboard.readText(),
                                         new Promise((done) => setTimeout(() => done('no-answer'), 3000))]);
            } catch (e) { read = 'refused'; }
            const out = [ok, t.value, read];
            t.remove();
            return out""")
        self.assertFalse(result[0])
        self.assertEqual(result[1], "")
        self.assertNotEqual(result[2], "other-program-secret")
        self.agents.run("main", BUTTON % """() => {
            const t = document.createElement('textarea');
            t.value = 'copied-by-click';
            document.body.append(t); t.select();
            report({kind: 'copied', value: document.execCommand('copy')});
        }""")
        self.click()
        self.assertTrue(self.svc.wait_report({"kind": "copied"}, timeout=30)["value"])

        def clipboard():
            r = self.session.run(["xclip", "-selection", "clipboard", "-o"], timeout=10)
            return r.stdout == "copied-by-click"

        wait_until(clipboard, timeout=15, message="the copied text on the X clipboard")

    def test_other_permissions_are_refused_and_notifications_granted(self):
        result = self.agents.run("main", """
            const geo = await new Promise((done) => navigator.geolocation.getCurrentPosition(
                () => done('granted'), (e) => done(e.code)));
            let media;
            try { await navigator.mediaDevices.getUserMedia({audio: true, video: true}); media = 'granted'; }
            catch (e) { media = e.name; }
            const states = {};
            for (const name of ['geolocation', 'camera', 'microphone', 'notifications']) {
              try { states[name] = (await navigator.permissions.query({name})).state; }
              catch (e) { states[name] = 'error'; }
            }
            await new Promise((done) => setTimeout(done, 500));
            return {geo, media, states, notification: Notification.permission}""")
        self.assertEqual(result["geo"], 1)  # PERMISSION_DENIED
        self.assertNotEqual(result["media"], "granted")
        for name in ("geolocation", "camera", "microphone"):
            self.assertNotEqual(result["states"][name], "granted", name)
        self.assertEqual(result["notification"], "granted")


if __name__ == "__main__":
    harness.main()
