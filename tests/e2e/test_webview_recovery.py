"""Pages that come back: a web process that dies (killed, crashed) is replaced
(one that hangs is asked about: test_unresponsive.py), the window reloads its page, has the toolkit's decorations while the
page is not shown, and falls back to the start page when the page keeps dying."""

import json
import os
import threading

import harness
import releases
from agent import Agents
from harness import SessionTestCase, wait_until
from web_processes import kill_web_processes

ORIGIN = harness.SERVICE_ORIGIN
# What the shell logs when a window's web process has ended, whatever the reason.
DEATH = "the web process of window `%s` "


class Recovery(SessionTestCase):
    session_options = {"wm": True}

    def setUp(self):
        super().setUp()
        self.start_on_agents(args=["ormi://x"], env={"ORMI_LOG": "warning"}, undecorated=True)

    def kill_and_wait(self, label="main"):
        """Kills the page's web process once its page is up, and waits for a new page: the
        shell must have seen the death, and the page that comes back is another load of it
        (not a late report of the one that was killed)."""
        mark = self.svc.mark()
        old = self.agents.instance(label)
        deaths = self.shell.stderr().count(DEATH % label)
        killed = wait_until(lambda: kill_web_processes(self.shell.pid), timeout=30, message="a web process to kill")

        def seen():
            # A web process that dies while it is being started can take the shell down with it.
            self.assertTrue(self.shell.alive(), "the shell ended when its web process %r was killed" % killed)
            return self.shell.stderr().count(DEATH % label) > deaths
        wait_until(seen, timeout=15, message="the shell to see its web process %r end" % killed)
        return self.svc.wait_report(lambda r: r.get("kind") == "agent-ready" and r.get("label") == label
                                    and r.get("instance") != old, timeout=60, since=mark[1])

    def test_killed_page_reloads_its_address_and_works_again(self):
        href = self.ready["href"]
        self.assertEqual(href, ORIGIN + "/app?ch=x")
        mark = self.svc.mark()
        self.assertTrue(wait_until(lambda: kill_web_processes(self.shell.pid), timeout=15))
        # While the page is gone the window can be moved and closed by the toolkit's frame.
        wait_until(lambda: self.win.decorated(), timeout=15, message="decorations while the page is gone")
        again = self.agents.wait_ready("main", timeout=60, since=mark[1])
        self.assertEqual(again["href"], href)
        self.svc.wait_request(lambda r: r.path == "/app?ch=x", timeout=5, since=mark[0])
        wait_until(lambda: not self.win.decorated(), timeout=15, message="no decorations once the page is back")
        self.assertEqual(self.agents.run("main", "return await __shell.invoke('plugin:app|version')"), "0.2.9")
        self.assertEqual(self.agents.run("main", "return __shell.window.label"), "main")
        self.agents.run("main", """
            window.heard = [];
            await __shell.event.listen('fleet:ping', (e) => window.heard.push(e.payload));
            await __shell.event.emit('fleet:ping', 'after the crash');""")
        wait_until(lambda: self.agents.run("main", "return window.heard") == ["after the crash"], timeout=15)
        # Closing still hides the main window.
        self.win.close()
        wait_until(lambda: not self.win.viewable(), timeout=15, message="main window hidden by close")
        self.assertTrue(self.shell.alive())

    def test_a_page_that_keeps_dying_falls_back_to_the_start_page(self):
        href = self.ready["href"]
        for _ in range(2):
            again = self.kill_and_wait()
            self.assertEqual(again["href"], href)
        # The third death within a minute: the start page, which hands over to /app.
        again = self.kill_and_wait()
        self.assertEqual(again["href"], ORIGIN + "/app")
        # Ten more in a row: the window keeps coming back.
        for _ in range(10):
            self.kill_and_wait()
        self.assertTrue(self.shell.alive())
        self.assertEqual(self.agents.run("main", "return 6 * 7"), 42)

    def test_a_failed_load_brings_decorations_until_a_page_is_back(self):
        # Nothing listens at the test build's sign-in origin (a window may show its pages): the
        # engine shows its error page, which has no controls.
        self.agents.send("main", "location.href = 'https://127.0.0.1:%d/'; return true" % (harness.SERVICE_PORT + 2))
        wait_until(lambda: self.win.decorated(), timeout=30, message="decorations on a failed load")
        # Its web process dies; the address still cannot be loaded, so after two more
        # tries the start page starts over and hands over to the service.
        mark = self.svc.mark()
        wait_until(lambda: kill_web_processes(self.shell.pid), timeout=30)
        again = self.agents.wait_ready("main", timeout=60, since=mark[1])
        self.assertEqual(again["href"], ORIGIN + "/app")
        wait_until(lambda: not self.win.decorated(), timeout=15, message="no decorations once the page is back")

    def test_an_aux_window_recovers_too(self):
        self.agents.run("main", "return await __shell.invoke('plugin:ormi-window|new_window')")
        self.agents.wait_ready("aux-1", timeout=60)
        mark = self.svc.mark()
        wait_until(lambda: kill_web_processes(self.shell.pid), timeout=15)
        self.agents.wait_ready("aux-1", timeout=60, since=mark[1])
        self.assertEqual(self.agents.run("aux-1", "return await __shell.invoke('plugin:app|version')"), "0.2.9")

    def test_a_busy_page_that_recovers_in_time_is_left_alone(self):
        mark = self.svc.mark()
        job = self.agents.send("main", "const end = Date.now() + 7000; while (Date.now() < end) {} return 'done'")

        self.session.xdo.focus(self.win)

        def answered():
            self.session.xdo.key("shift")
            return self.svc.wait_report({"kind": "agent-result", "id": job}, timeout=0.5)

        wait_until(answered, timeout=30, interval=0.5, ignore=(Exception,))
        wait_until(lambda: not self.win.decorated(), timeout=15)
        self.assertEqual(self.agents.run("main", "return 'still here'"), "still here")
        self.assertFalse([r for r in self.svc.reports[mark[1]:] if r.get("kind") == "agent-ready"])


class WorkInFlight(SessionTestCase):
    """The web process dies while the page's work is under way: an update download
    streaming, events being dispatched into it. The shell goes on; the new page works."""
    session_options = {"wm": False}

    def test_kill_during_an_update_download_and_an_event_flood(self):
        s = self.session
        svc = s.service()
        agents = Agents(svc)
        appimage = releases.write(s.home, "ORMI.AppImage", b"#!/bin/sh\necho old\n", 0o750)
        data = os.urandom(200000)
        path = releases.write(s.home, "release.bin", data)
        signature = releases.sign(path, "0.3.0")
        go_on = threading.Event()
        self.addCleanup(go_on.set)

        def release(request):
            def body():
                yield data[:65536]
                go_on.wait(30)
                yield data[65536:]
            return 200, {"Content-Length": str(len(data)), "Content-Type": "application/octet-stream"}, body()

        svc.route("/files/release.bin", release)
        svc.route(releases.ENDPOINT, json.dumps(releases.manifest("0.3.0", svc.url("/files/release.bin"), signature)),
                  content_type="application/json", prefix=True)
        shell = s.start_shell(env={"SSL_CERT_FILE": os.path.join(harness.fixtures_dir(), "tls", "cert.pem"),
                                   "APPIMAGE": appimage})
        agents.wait_ready("main", timeout=60)
        agents.run("main", "window.u = await __shell.services.updater.check({}); return !!window.u")
        agents.send("main", "await window.u.download(() => {}); return 'downloaded'")
        agents.send("main", """
            await __shell.event.listen('flood', () => {});
            for (let i = 0; i < 2000; i++) __shell.event.emit('flood', i);
            return 'flooding'""")
        svc.wait_request("/files/release.bin", timeout=30)
        mark = svc.mark()
        wait_until(lambda: kill_web_processes(shell.pid), timeout=15)
        agents.wait_ready("main", timeout=60, since=mark[1])
        go_on.set()
        self.assertTrue(shell.alive())
        self.assertEqual(agents.run("main", "return await __shell.invoke('plugin:app|version')"), "0.2.9")
        # The new document downloads for itself; the old one's download was dropped with it.
        self.assertTrue(agents.run("main", "window.u = await __shell.services.updater.check({}); return !!window.u"))
        with open(appimage, "rb") as fh:
            self.assertEqual(fh.read(), b"#!/bin/sh\necho old\n")


class RecoveryOnWayland(SessionTestCase):
    session_options = {"x11": False, "wayland": True}

    def test_killed_page_reloads_under_wayland(self):
        svc = self.session.service()
        agents = Agents(svc)
        shell = self.session.start_shell(args=["ormi://x"])
        ready = agents.wait_ready("main", timeout=60)
        mark = svc.mark()
        wait_until(lambda: kill_web_processes(shell.pid), timeout=15, message="a web process to kill")
        again = agents.wait_ready("main", timeout=60, since=mark[1])
        self.assertEqual(again["href"], ready["href"])
        self.assertEqual(agents.run("main", "return await __shell.invoke('plugin:app|version')"), "0.2.9")


if __name__ == "__main__":
    harness.main()
