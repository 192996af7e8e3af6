"""Self-test of the end-to-end harness, without the shell.

Run from this folder: ORMI_FIXTURES=<build>/fixtures /usr/bin/python3 -m unittest -v test_harness
"""

import http.client
import json
import os
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))

import harness  # noqa: E402  (re-executes this process in private namespaces)
from harness import Session, wait_until  # noqa: E402
from harness.namespace import MARK as NETNS_MARK  # noqa: E402
from harness.session import SESSION_MARK, _lock_pid  # noqa: E402

PY = sys.executable
GTK_PROBE = os.path.join(HERE, "gtk_probe.py")
WEB_PROBE = os.path.join(HERE, "web_probe.py")
TRAY_PROBE = os.path.join(HERE, "tray_probe.py")
START_PAGE = os.path.join(harness.REPO_ROOT, "splash", "index.html")


def tls_file(name):
    return os.path.join(harness.fixtures_dir(), "tls", name)


def https(method, path, port=harness.SERVICE_PORT, body=None, headers=None, cafile=None):
    """One request to the service, verifying its certificate against `cafile`."""
    ctx = ssl.create_default_context(cafile=cafile or tls_file("cert.pem"))
    conn = http.client.HTTPSConnection("127.0.0.1", port, context=ctx, timeout=10)
    try:
        conn.request(method, path, body=body, headers=headers or {})
        resp = conn.getresponse()
        return resp.status, dict(resp.getheaders()), resp.read()
    finally:
        conn.close()


def marked_pids(session_id):
    needle = ("%s=%s" % (SESSION_MARK, session_id)).encode()
    pids = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/environ" % entry, "rb") as fh:
                if needle in fh.read().split(b"\0"):
                    with open("/proc/%s/stat" % entry, "rb") as st:
                        if st.read().rsplit(b")", 1)[1].split()[0] not in (b"Z", b"X"):
                            pids.append(int(entry))
        except OSError:
            continue
    return pids


class NamespaceAndEnvironment(unittest.TestCase):
    def test_runs_in_a_private_network_namespace_with_loopback_up(self):
        if os.environ.get("ORMI_E2E_NO_NAMESPACE") == "1":
            self.skipTest("namespaces switched off by ORMI_E2E_NO_NAMESPACE")
        self.assertTrue(harness.in_private_namespace())
        out = subprocess.run(["ip", "-o", "link", "show", "lo"], capture_output=True, text=True,
                             env=dict(os.environ, PATH=os.environ.get("PATH", "") + ":/usr/sbin:/sbin")).stdout
        self.assertIn("UP", out.split("<", 1)[1].split(">", 1)[0])
        with socket.create_server(("127.0.0.1", harness.SERVICE_PORT)) as srv:
            self.assertEqual(srv.getsockname()[1], harness.SERVICE_PORT)

    def test_children_see_only_the_session_environment(self):
        outside = {"DBUS_SESSION_BUS_ADDRESS": "unix:path=/nonexistent/outside", "WAYLAND_DISPLAY": "outside-0",
                   "DISPLAY": ":999", "XDG_CONFIG_HOME": "/outside/config", "LC_ALL": "de_DE.UTF-8"}
        saved = {k: os.environ.get(k) for k in outside}
        os.environ.update(outside)
        try:
            with Session() as s:
                out = s.run(["env", "-0"], check=True).stdout
                env = dict(item.split("=", 1) for item in out.split("\0") if "=" in item)
                for key, value in outside.items():
                    self.assertNotEqual(env.get(key), value, key)
                self.assertNotIn("WAYLAND_DISPLAY", env)
                self.assertEqual(env["DISPLAY"], s.display)
                self.assertEqual(env["DBUS_SESSION_BUS_ADDRESS"], s.bus_address)
                expected = {"NO_AT_BRIDGE": "1", "WEBKIT_DISABLE_DMABUF_RENDERER": "1", "GDK_BACKEND": "x11",
                            "LANG": "C.UTF-8", "HOME": s.home}
                for key, value in expected.items():
                    self.assertEqual(env.get(key), value, key)
                for key in ("XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME", "XDG_RUNTIME_DIR", "TMPDIR"):
                    self.assertTrue(env[key].startswith(s.dir + os.sep), key)
                    self.assertTrue(os.path.isdir(env[key]), key)
                self.assertEqual(os.stat(env["XDG_RUNTIME_DIR"]).st_mode & 0o777, 0o700)
        finally:
            for k, v in saved.items():
                if v is None:
                    os.environ.pop(k, None)
                else:
                    os.environ[k] = v

    def test_closing_a_session_ends_everything_it_started(self):
        s = Session(wm=True).start()
        session_dir, display = s.dir, s.display
        # A grandchild that leaves its process group must be ended as well.
        p = s.spawn(["sh", "-c", "setsid sleep 300 & exec sleep 300"], name="escaper")
        wait_until(lambda: len(marked_pids(s.id)) >= 5, 10, message="xvfb, dbus, openbox and both sleeps")
        infra = list(s._infra)
        s.close()
        self.assertEqual(marked_pids(s.id), [])
        self.assertFalse(p.alive())
        self.assertEqual([proc for proc in infra if proc.alive()], [])
        self.assertFalse(os.path.exists(session_dir))
        self.assertNotEqual(_lock_pid(int(display.lstrip(":"))), infra[0].pid)

    def test_a_failing_block_still_ends_the_session(self):
        with self.assertRaises(ZeroDivisionError):
            with Session(x11=False) as s:
                s.spawn(["sleep", "300"])
                session_id, session_dir = s.id, s.dir
                1 / 0
        self.assertEqual(marked_pids(session_id), [])
        # The folder is kept for the post-mortem; the harness said where on stderr.
        self.assertTrue(os.path.isdir(session_dir))
        subprocess.run(["rm", "-rf", session_dir], check=True)

    def test_nothing_outlives_a_killed_test_process(self):
        import signal
        cases = [  # (what is killed, signal, exit status of the test's command line)
            ("test", signal.SIGKILL, 128 + signal.SIGKILL),
            ("test", signal.SIGTERM, 128 + signal.SIGTERM),
            ("unshare", signal.SIGKILL, -signal.SIGKILL),
        ]
        env = {k: v for k, v in os.environ.items() if k != NETNS_MARK}
        for target, sig, status in cases:
            with self.subTest(killed=target, signal=sig.name):
                child = subprocess.Popen([PY, os.path.join(HERE, "doomed_child.py")], env=env,
                                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
                try:
                    word, pid, session_id, session_dir = child.stdout.readline().split()
                    self.assertEqual(word, "ready")
                    wait_until(lambda: len(marked_pids(session_id)) >= 5, 10, message="the session's processes")
                    os.kill(int(pid) if target == "test" else child.pid, sig)
                    self.assertEqual(child.wait(20), status)
                    wait_until(lambda: not marked_pids(session_id), 15, message="the session's processes to end")
                    if target == "test" and sig == signal.SIGKILL or target == "unshare":
                        subprocess.run(["rm", "-rf", session_dir], check=True)  # nobody was left to tidy up
                finally:
                    if child.poll() is None:
                        child.kill()
                        child.wait()
                    child.stdout.close()

    def test_sessions_in_parallel_processes_each_bind_the_service_port(self):
        release = os.path.join(tempfile.mkdtemp(prefix="ormi-release-"), "go")
        env = {k: v for k, v in os.environ.items() if k != NETNS_MARK}
        children = [subprocess.Popen([PY, os.path.join(HERE, "parallel_child.py"), release], env=env,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
                    for _ in range(2)]
        try:
            lines = []
            for child in children:
                line = child.stdout.readline().split()  # blocks until the child holds the port
                self.assertEqual(line[:1], ["bound"], child.stderr.read() if child.poll() is not None else "")
                lines.append(line)
            self.assertEqual([int(line[2]) for line in lines], [harness.SERVICE_PORT] * 2)
            self.assertNotEqual(lines[0][1], lines[1][1], "both children share one network namespace")
            # And this process can hold the same port in its own namespace at the same time.
            with socket.create_server(("127.0.0.1", harness.SERVICE_PORT)):
                pass
            open(release, "w").close()
            for child in children:
                self.assertEqual(child.wait(30), 0, child.stderr.read())
        finally:
            for child in children:
                if child.poll() is None:
                    child.kill()
                    child.wait()
                child.stdout.close()
                child.stderr.close()
            if os.path.exists(release):
                os.remove(release)
            os.rmdir(os.path.dirname(release))


class SessionTestCaseSupport(unittest.TestCase):
    def test_a_failed_test_keeps_its_session_folder_and_a_passed_one_does_not(self):
        dirs = {}

        class Inner(harness.SessionTestCase):
            session_options = {"x11": False}

            def test_fails(self):
                dirs["fails"] = self.session.dir
                self.assertEqual(1, 2)

            def test_fails_in_a_subtest(self):
                dirs["fails_in_a_subtest"] = self.session.dir
                with self.subTest(case=1):
                    self.assertEqual(1, 2)

            def test_passes(self):
                dirs["passes"] = self.session.dir

        result = unittest.TestResult()
        unittest.defaultTestLoader.loadTestsFromTestCase(Inner).run(result)
        self.assertEqual((result.testsRun, len(result.failures)), (3, 2))
        try:
            self.assertTrue(os.path.isdir(dirs["fails"]))
            self.assertTrue(os.path.isdir(dirs["fails_in_a_subtest"]))
            self.assertFalse(os.path.exists(dirs["passes"]))
        finally:
            for d in dirs.values():
                subprocess.run(["rm", "-rf", d], check=True)


class X11Windows(unittest.TestCase):
    def test_window_found_by_pid_with_its_size_hints_and_decorations(self):
        cases = [  # (min size, extra args, decorated)
            ((380, 500), [], True),
            ((420, 300), ["--undecorated"], False),
        ]
        with Session() as s:
            for (min_w, min_h), extra, decorated in cases:
                with self.subTest(min=(min_w, min_h), extra=extra):
                    p = s.spawn([PY, GTK_PROBE, "probe-%d" % min_w, str(min_w), str(min_h)] + extra)
                    win = s.x.wait_window(proc=p, viewable=True, timeout=20)
                    self.assertEqual(win.pid(), p.pid)
                    self.assertEqual(win.name(), "probe-%d" % min_w)
                    self.assertEqual(s.x.windows(name="probe-%d" % min_w), [win])
                    self.assertEqual(win.normal_hints().min, (min_w, min_h))
                    self.assertIsNone(win.normal_hints().max)
                    self.assertEqual(win.decorated(), decorated)
                    self.assertIn("WM_DELETE_WINDOW", win.protocols())
                    w, h = win.size()
                    self.assertGreaterEqual((w, h), (min_w, min_h))
                    p.stop()
                    s.x.wait(lambda: not win.exists(), 10, message="the window to go away")

    def test_wm_delete_window_reaches_the_application(self):
        with Session() as s:
            p = s.spawn([PY, GTK_PROBE, "closing", "300", "300"])
            win = s.x.wait_window(proc=p, viewable=True, timeout=20)
            p.wait_output("ready", stream="stdout")
            win.close()
            p.wait_output("delete", stream="stdout", timeout=10)
            self.assertTrue(win.exists(), "the probe keeps its window on the first close request")
            win.close()
            win.close()  # the third request is granted and the probe quits
            self.assertEqual(p.wait(10), 0)

    def test_window_manager_requests(self):
        with Session(wm=True) as s:
            self.assertEqual(s.x.wm_name(), "Openbox")
            p = s.spawn([PY, GTK_PROBE, "managed", "380", "500"])
            win = s.x.wait_window(proc=p, viewable=True, timeout=20)
            self.assertEqual(win.wm_state(), "normal")

            win.iconify()
            s.x.wait(win.hidden, 10, message="the window to be minimized")
            p.wait_output("iconified", stream="stdout")
            self.assertFalse(win.viewable())

            win.activate()
            s.x.wait(lambda: win.shown() and win.focused(), 10, message="the window to be restored and focused")

            win.resize(200, 200)  # below the minimum: the window manager keeps the hints
            size = win.wait_stable_size()
            self.assertGreaterEqual(size, (380, 500))
            win.resize(700, 650)
            self.assertEqual(win.wait_size(lambda sz: sz == (700, 650)), (700, 650))

            win.set_maximized(True)
            s.x.wait(win.maximized, 10, message="the window to be maximized")
            p.wait_output("maximized", stream="stdout")

            s.xdo.focus(win)
            self.assertTrue(win.focused())
            png = s.screenshot("managed", window=win)
            from harness.png import decode_png
            with open(png, "rb") as fh:
                w, h, rows = decode_png(fh.read())
            self.assertEqual((w, h), win.size())


class ServiceStandIn(unittest.TestCase):
    def test_serves_the_pages_over_https_trusted_by_the_fixture_certificate(self):
        with Session(x11=False, dbus=False) as s:
            svc = s.service()
            self.assertEqual(svc.origin, harness.SERVICE_ORIGIN)
            cases = [  # (method, path, status, text expected in the body)
                ("GET", "/app", 200, b"data-shell-drag-region"),
                ("GET", "/app?ch=abc", 200, b"plugin:ormi-notify|notify"),
                ("GET", "/docs", 200, b"documentation"),
                ("GET", "/docs/", 200, b"documentation"),
                ("GET", "/install.sh", 200, b"echo "),
                ("GET", "/nowhere", 404, b"not found"),
                ("HEAD", "/app", 200, b""),
            ]
            for method, path, status, text in cases:
                with self.subTest(method=method, path=path):
                    got_status, headers, body = https(method, path)
                    self.assertEqual(got_status, status)
                    self.assertIn(text, body)
                    if method == "HEAD":
                        self.assertEqual(body, b"")
                        self.assertGreater(int(headers["Content-Length"]), 1000)
            seen = svc.wait_request(lambda r: r.method == "GET" and r.query == {"ch": ["abc"]}, timeout=1)
            self.assertEqual(seen.url_path, "/app")
            self.assertEqual(seen.header("host"), "127.0.0.1:%d" % harness.SERVICE_PORT)
            with self.assertRaises(ssl.SSLCertVerificationError):
                https("GET", "/app", cafile=tls_file("untrusted-cert.pem"))
            result = subprocess.run(["sh", "-c", 'curl -sf --cacert "$1" https://127.0.0.1:47443/install.sh | sh',
                                     "sh", tls_file("cert.pem")], capture_output=True, text=True, timeout=30)
            self.assertIn("nothing was installed", result.stdout)

    def test_routes_answer_by_exact_path_query_prefix_and_handler(self):
        with Session(x11=False, dbus=False) as s:
            svc = s.service()
            svc.route("/api/desktop/latest", {"version": "9.9.9"})
            svc.route("/api/desktop/latest?target=linux", {"version": "1.0.0"})
            svc.route("/files/", lambda req: (206, {"X-Path": req.path}, b"part"), prefix=True)
            svc.route("/files/special/", b"longer prefix", prefix=True)
            svc.route("/stream", iter([b"a" * 1000, b"b" * 1000]))
            svc.route("/gone", b"", status=410)
            svc.route("/post-only", b"posted", methods=["POST"])
            cases = [  # (method, path, status, body, a header to check)
                ("GET", "/api/desktop/latest", 200, b'{"version": "9.9.9"}', ("Content-Type", "application/json")),
                ("GET", "/api/desktop/latest?target=linux", 200, b'{"version": "1.0.0"}', None),
                ("GET", "/api/desktop/latest?target=mac", 200, b'{"version": "9.9.9"}', None),
                ("GET", "/files/a/b.bin", 206, b"part", ("X-Path", "/files/a/b.bin")),
                ("GET", "/files/special/x", 200, b"longer prefix", None),
                ("GET", "/stream", 200, b"a" * 1000 + b"b" * 1000, None),
                ("GET", "/gone", 410, b"", None),
                ("GET", "/post-only", 404, b"not found: /post-only\n", None),
                ("POST", "/post-only", 200, b"posted", None),
                ("GET", "/", 302, b"", ("Location", "/app")),
            ]
            for method, path, status, body, header in cases:
                with self.subTest(method=method, path=path):
                    got_status, headers, got_body = https(method, path, body=b"" if method == "POST" else None)
                    self.assertEqual((got_status, got_body), (status, body))
                    if header:
                        self.assertEqual(headers.get(header[0]), header[1])
            svc.route("/broken", lambda req: "not a triple")
            self.assertEqual(https("GET", "/broken")[0], 500)

    def test_reports_are_collected_and_waited_for(self):
        with Session(x11=False, dbus=False) as s:
            svc = s.service()
            before = svc.mark()
            for n in range(3):
                status, _, _ = https("POST", "/report", body=json.dumps({"kind": "step", "n": n}),
                                     headers={"Content-Type": "application/json"})
                self.assertEqual(status, 204)
            self.assertEqual(svc.wait_report({"kind": "step", "n": 2}, timeout=1), {"kind": "step", "n": 2})
            self.assertEqual(svc.wait_report(lambda r: r["n"] >= 1, timeout=1)["n"], 1)
            self.assertEqual(len(svc.reports), 3)
            self.assertEqual(https("POST", "/report", body=b"{not json")[0], 400)
            status, headers, _ = https("OPTIONS", "/report", headers={"Origin": "ormi://localhost"})
            self.assertEqual((status, headers.get("Access-Control-Allow-Origin")), (204, "ormi://localhost"))

            t0 = time.monotonic()
            with self.assertRaises(TimeoutError) as caught:
                svc.wait_report({"kind": "never"}, timeout=0.3, since=before[1])
            self.assertLess(time.monotonic() - t0, 5)
            self.assertIn('"kind": "step"', str(caught.exception))

            # A report that arrives while wait_report blocks wakes it up.
            import threading
            later = threading.Timer(0.2, lambda: https("POST", "/report", body=b'{"kind": "late"}'))
            later.start()
            try:
                self.assertEqual(svc.wait_report({"kind": "late"}, timeout=10), {"kind": "late"})
            finally:
                later.join()

    def test_down_refuses_connections_and_up_serves_again(self):
        with Session(x11=False, dbus=False) as s:
            svc = s.service()
            ctx = ssl.create_default_context(cafile=tls_file("cert.pem"))
            kept = http.client.HTTPSConnection("127.0.0.1", svc.port, context=ctx, timeout=5)
            kept.request("GET", "/docs")
            kept.getresponse().read()
            for _ in range(2):
                svc.down()
                with self.assertRaises(ConnectionRefusedError):
                    socket.create_connection(("127.0.0.1", svc.port), timeout=5).close()
                with self.assertRaises((OSError, http.client.HTTPException)):
                    kept.request("GET", "/docs")  # the open keep-alive connection was cut too
                    kept.getresponse().read()
                kept.close()
                svc.up()
                self.assertEqual(https("GET", "/docs")[0], 200)
                kept = http.client.HTTPSConnection("127.0.0.1", svc.port, context=ctx, timeout=5)
                kept.request("GET", "/docs")
                kept.getresponse().read()
            kept.close()

    def test_standalone_service_serves_until_interrupted(self):
        with Session(x11=False, dbus=False) as s:
            script = os.path.join(harness.REPO_ROOT, "tests", "support", "service", "ormi_service.py")
            p = s.spawn([PY, script, "--cert", tls_file("cert.pem"), "--key", tls_file("key.pem"), "--port", "47444"])
            p.wait_output("stand-in service at https://127.0.0.1:47444/app", stream="stdout", timeout=15)
            self.assertEqual(https("GET", "/app", port=47444)[0], 200)
            p.terminate()
            self.assertEqual(p.wait(10), 0)
            self.assertIn('"GET /app HTTP/1.1" 200', p.stdout())


class WebPages(unittest.TestCase):
    """The start page and the demo console in a real WebKitGTK view, against the stand-in."""

    def start_page(self, s, svc):
        path = os.path.join(s.tmp_dir, "index.html")
        with open(START_PAGE) as src, open(path, "w") as dst:
            dst.write(src.read().replace("@ORMI_SERVICE_ORIGIN@", svc.origin))
        return "file://" + path

    def web_probe(self, s, url):
        p = s.spawn([PY, WEB_PROBE, url, "--trust", tls_file("cert.pem"), "--watch", "#error"], name="web-probe")
        return p, s.x.wait_window(proc=p, viewable=True, timeout=30)

    def test_start_page_hands_over_to_a_reachable_service(self):
        with Session() as s:
            svc = s.service()
            self.web_probe(s, self.start_page(s, svc))
            report = svc.wait_report({"kind": "loaded"}, timeout=30)
            self.assertEqual(report["path"], "/app")
            self.assertFalse(report["bridge"])
            self.assertEqual([r.method for r in svc.requests if r.url_path == "/app"][:2], ["HEAD", "GET"])

    def test_start_page_offers_retry_while_the_service_is_down(self):
        with Session(wm=True) as s:
            svc = s.service()
            svc.down()
            p, win = self.web_probe(s, self.start_page(s, svc))
            p.wait_output("visible #error", stream="stdout", timeout=30)
            s.screenshot("start-page-error", window=win)
            svc.up()
            s.xdo.press_button(win, tabs=1)  # the Retry button is the page's only focusable element
            report = svc.wait_report({"kind": "loaded"}, timeout=30)
            self.assertEqual(report["path"], "/app")
            self.assertIn("hidden #error", p.stdout().split("visible #error", 1)[1])

    def test_an_agent_job_outlives_a_poll_that_a_navigation_stopped(self):
        # Following a link stops the page's loads, also the agent's poll that the
        # service is about to answer with the next job: that job must still run.
        from agent import Agents
        with Session() as s:
            svc = s.service()
            agents = Agents(svc, path="/agent")
            go = threading.Event()
            self.addCleanup(go.set)
            svc.route("/hold", lambda request: (go.wait(30), (200, {"Content-Type": "text/plain"}, b"go"))[1])
            svc.route("/files/report", b"a,b\n", headers={"Content-Disposition": 'attachment; filename="report.csv"'},
                      content_type="application/octet-stream")
            s.spawn([PY, WEB_PROBE, svc.url("/agent"), "--trust", tls_file("cert.pem")], name="web-probe")
            agents.wait_ready("none", timeout=30)
            self.assertTrue(agents.run("none", """
                fetch('/hold').then(() => {
                  const a = document.createElement('a');
                  a.href = '/files/report';
                  document.body.append(a);
                  a.click();
                });
                return true"""))

            def polls():
                return [r for r in svc.requests if r.url_path == "/agent/next" and r.query.get("taken") == ["1"]]

            wait_until(lambda: polls(), timeout=30, message="the page's poll for its second job")
            go.set()
            svc.wait_request("/files/report", timeout=30)
            wait_until(lambda: len(polls()) >= 2, timeout=30, message="the page's next poll")
            self.assertEqual(agents.run("none", "return location.pathname", timeout=15), "/agent")


class DesktopServices(unittest.TestCase):
    def test_notification_server_tray_watcher_and_bus_helpers(self):
        with Session() as s:
            notes = s.start_notification_server()
            tray = s.start_tray_watcher()
            owner = s.bus.wait_name("org.freedesktop.Notifications", timeout=5)
            self.assertTrue(owner.startswith(":"))
            self.assertIn("GetServerInformation", s.bus.introspect("org.freedesktop.Notifications",
                                                                   "/org/freedesktop/Notifications"))
            info = s.bus.call("org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                              "org.freedesktop.Notifications", "GetServerInformation")
            self.assertEqual(len(info), 4)
            self.assertIn("org.freedesktop.Notifications", s.gdbus("call", "--session", "--dest",
                                                                   "org.freedesktop.DBus", "--object-path",
                                                                   "/org/freedesktop/DBus", "--method",
                                                                   "org.freedesktop.DBus.ListNames"))

            # An item that registered and has gone again (no object at its path) comes first:
            # waiting for an item passes over it, also with a predicate that reads properties.
            s.bus.call("org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                       "RegisterStatusNotifierItem", "(s)", ("/org/ayatana/NotificationItem/gone",))
            self.assertEqual(tray.items()[0]["path"], "/org/ayatana/NotificationItem/gone")
            p = s.spawn([PY, TRAY_PROBE])
            note = notes.wait_notification({"summary": "Hello"}, timeout=20)
            self.assertEqual((note["body"], note["app_name"], note["hints"]), ("World", "tray-probe", {"urgency": 1}))
            item = tray.wait_item(lambda i: tray.item_property(i, "Id") == "ormi-probe", timeout=20)
            self.assertEqual(tray.wait_item(timeout=5), item)
            self.assertEqual([e["label"] for e in tray.menu(item)], ["Open ORMI", "Quit ORMI"])
            tray.click("Open ORMI", item)
            p.wait_output("activated Open ORMI", stream="stdout")
            tray.click("Quit ORMI", item)
            self.assertEqual(p.wait(10), 0)

            notes.process.stop()
            s.bus.wait_name_gone("org.freedesktop.Notifications", timeout=5)

    def test_recorded_commands(self):
        with Session(x11=False) as s:
            opener = s.record_command("xdg-open")
            s.run(["sh", "-c", "xdg-open https://127.0.0.1:47443/docs/"], check=True)
            call = opener.wait_call(lambda argv: argv[1:] == ["https://127.0.0.1:47443/docs/"], timeout=5)
            self.assertEqual(os.path.basename(call["argv"][0]), "xdg-open")

    def test_headless_weston_serves_wayland_clients(self):
        with Session(x11=False, wayland=True) as s:
            self.assertEqual(s.env["GDK_BACKEND"], "wayland")
            self.assertNotIn("DISPLAY", s.env)
            self.assertTrue(os.path.exists(os.path.join(s.runtime_dir, s.wayland_display)))
            p = s.spawn([PY, GTK_PROBE, "wayland-probe", "300", "300"])
            p.wait_output("ready", stream="stdout", timeout=20)
            self.assertTrue(p.alive())


if __name__ == "__main__":
    harness.main()
