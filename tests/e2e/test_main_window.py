"""The main window: created at start on the start page, hands over to the service,
keeps its size limits and hides on close."""

import os
import socket
import threading
import unittest

import harness
from agent import Agents
from harness import SessionTestCase, wait_until
from harness.xdnd import FileDrag
from harness.startup import StartupMessages

APP_PAGE = """
report({kind: 'app', label: window.__shell ? window.__shell.window.label : null,
        ua: navigator.userAgent, href: location.href});
"""


def start_on_app_page(session):
    """Starts the shell with the service up; returns (service, shell, main window, the page's report)."""
    svc = session.service()
    svc.page("/app", APP_PAGE)
    shell = session.start_shell()
    win = session.x.wait_window(pid=shell.pid, name="ORMI", viewable=True, timeout=30)
    return svc, shell, win, svc.wait_report({"kind": "app"}, timeout=30)


class StartPage(SessionTestCase):
    session_options = {"wm": True}

    def test_opens_on_the_start_page_then_the_service(self):
        svc, shell, win, report = start_on_app_page(self.session)
        self.assertEqual(report["label"], "main")
        self.assertEqual(report["href"], harness.SERVICE_ORIGIN + "/app")
        self.assertEqual(report["ua"], harness.USER_AGENT)
        # The start page probed first (HEAD, no-cors), then replaced itself.
        methods = [(r.method, r.path) for r in svc.requests if r.path == "/app"]
        self.assertEqual(methods[:2], [("HEAD", "/app"), ("GET", "/app")])
        self.assertEqual(win.name(), "ORMI")
        wait_until(lambda: not win.decorated(), timeout=10, message="decorations switched off")
        win.wait_stable_size()
        self.assertEqual(win.page_size(), (1280, 820))
        # Around the page only the toolkit's thin resize frame, the same on every side.
        frame = win.frame()
        self.assertEqual(frame[0], frame[1])
        self.assertLessEqual(frame[0], 24)
        self.assertIsNone(win.normal_hints().max)
        self.assertEqual(len(self.session.x.windows(pid=shell.pid, viewable=True)), 1)
        self.assertTrue(shell.alive())

    def test_cannot_be_made_smaller_than_380_by_500(self):
        svc = self.session.service()
        shell = self.session.start_shell()
        win = self.session.x.wait_window(pid=shell.pid, name="ORMI", viewable=True, timeout=30)
        svc.wait_report({"kind": "loaded"}, timeout=30)
        wait_until(lambda: not win.decorated(), timeout=10, message="decorations switched off")
        win.wait_stable_size()
        win.resize(100, 100)
        win.wait_stable_size()
        self.assertEqual(win.page_size(), (380, 500), "the resize request was honoured down to the minimum")


# A page that takes drops: it accepts them over its whole area and reports each.
DROP_PAGE = """
document.addEventListener('dragover', (e) => e.preventDefault());
document.addEventListener('drop', (e) => {
  e.preventDefault();
  report({kind: 'drop', types: Array.from(e.dataTransfer.types), href: location.href});
});
report({kind: 'app'});
"""


class FileDrop(SessionTestCase):
    session_options = {"wm": True}

    def test_a_file_dragged_onto_the_window_is_the_pages_to_take_or_ignore(self):
        # The shell does not take files dragged onto its windows for itself: the drop is the
        # page's, as a file manager hands it over (X drag and drop, a file URI). A page that
        # does not take drops keeps its document: the engine's own answer to such a drop, a
        # top-level load of the file, is refused.
        svc = self.session.service()
        agents = Agents(svc)
        svc.page("/takes-drops", DROP_PAGE, body_html="<div style='height: 100vh'>drop here</div>")

        # An answer that waits until the test lets it go.
        release = threading.Event()
        self.addCleanup(release.set)

        def slow(_request):
            release.wait(60)
            return 200, {"Cache-Control": "no-store"}, b"slow answer"
        svc.route("/slow", slow)
        shell = self.session.start_shell(env={"ORMI_LOG": "debug"})
        win = self.session.x.wait_window(pid=shell.pid, name="ORMI", viewable=True, timeout=30)
        agents.wait_ready("main", timeout=60)
        path = os.path.join(self.session.home, "report.csv")
        with open(path, "w") as fh:
            fh.write("a,b\n")
        file_url = "file://" + path

        def page_ignores_the_drop(drag):
            # A request of the page's, under way while the file is dropped.
            agents.run("main", """window.dropMark = 'before the drop';
                window.slow = fetch('/slow').then((r) => r.text(), (e) => 'failed: ' + e); return 1""")
            svc.wait_request("/slow", timeout=10)
            refused = lambda: "refused a navigation to " + file_url in shell.stderr()  # noqa: E731
            # The engine does not make every drop a load of the file (it drops some, handling
            # none): the file is dropped again, as a user would, until one is (and is refused).
            # It asks for the files as it handles a drop, so they are served meanwhile.
            for _attempt in range(8):
                drag.drop(at=(400, 300))
                try:
                    drag.serve(refused, timeout=3)
                    break
                except TimeoutError:
                    continue
            self.assertTrue(refused(), "a drop made the engine load the file")
            release.set()
            # The same document answers, at the service's address, and its request went on.
            self.assertEqual(agents.run("main", "return [location.href, window.dropMark, await window.slow]"),
                             [harness.SERVICE_ORIGIN + "/app", "before the drop", "slow answer"])
            self.assertEqual(win.name(), "ORMI")

        def page_takes_the_drop(drag):
            _, since = svc.mark()
            agents.send("main", "location.href = '/takes-drops'; return 1")
            svc.wait_report({"kind": "app"}, timeout=30, since=since)
            result = drag.drop(at=(400, 300))
            self.assertTrue(result.accepted and result.finished, result)
            drop = drag.serve(lambda: next((r for r in svc.reports[since:] if r.get("kind") == "drop"), None),
                              timeout=20)
            self.assertIn("text/uri-list", drop["types"])
            self.assertEqual(drop["href"], harness.SERVICE_ORIGIN + "/takes-drops")

        for case in (page_ignores_the_drop, page_takes_the_drop):
            with self.subTest(case.__name__):
                with FileDrag(self.session.display, win, [path]) as drag:
                    case(drag)
        self.assertTrue(shell.alive())


class Unreachable(SessionTestCase):
    session_options = {"wm": True}

    def test_retry_hands_over_once_the_service_is_back(self):
        # Until the service exists, 127.0.0.1:47443 accepts connections and drops them,
        # so the start page's probe fails as a network error and we can see that it did.
        listener = socket.socket()
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        listener.bind(("127.0.0.1", harness.SERVICE_PORT))
        listener.listen(16)
        attempts = []

        def drop_connections():
            while True:
                try:
                    conn, _ = listener.accept()
                except OSError:
                    return
                attempts.append(1)
                conn.close()

        threading.Thread(target=drop_connections, daemon=True).start()
        shell = self.session.start_shell()
        win = self.session.x.wait_window(pid=shell.pid, name="ORMI", viewable=True, timeout=30)
        wait_until(lambda: attempts, timeout=30, message="the start page probed the service")
        listener.shutdown(socket.SHUT_RDWR)  # wakes the accept() above
        listener.close()
        svc = self.session.service()
        svc.page("/app", APP_PAGE)
        # The shell never retries by itself: only the page's Retry button probes again.
        # Tab reaches the button once the error line shows; pressing earlier does nothing.
        def press_retry():
            self.session.xdo.focus(win)
            self.session.xdo.key("Tab", "Return")
            return svc.requests and any(r.path == "/app" for r in svc.requests)

        wait_until(press_retry, timeout=40, interval=1.0, message="Retry probed the service again")
        report = svc.wait_report({"kind": "app"}, timeout=30)
        self.assertEqual(report["href"], harness.SERVICE_ORIGIN + "/app")


class CloseHides(SessionTestCase):
    session_options = {"wm": True}

    def test_close_request_hides_the_main_window_and_the_shell_lives_on(self):
        svc, shell, win, _ = start_on_app_page(self.session)
        win.close()  # WM_DELETE_WINDOW, as the window manager's close button sends it
        wait_until(lambda: not win.viewable(), timeout=10, message="main window hidden")
        self.assertTrue(win.exists(), "the window is hidden, not destroyed")
        self.assertTrue(shell.alive())


class ContextFailure(SessionTestCase):
    def test_a_failed_context_thread_ends_the_process_with_101(self):
        messages = StartupMessages(self.session.display)
        self.addCleanup(messages.close)
        shell = self.session.start_shell(env={"ORMI_TEST_FAIL_CONTEXT": "1", "DESKTOP_STARTUP_ID": "failing_TIME5"})
        self.assertEqual(shell.wait(timeout=30), 101)
        with open(shell.stderr_path) as fh:
            lines = [line for line in fh.read().splitlines() if line.strip()]
        self.assertEqual(len(lines), 1, lines)
        self.assertIn("failed to create the generated context", lines[0])
        # No window will ever be presented for the launch: the launcher is told it is over.
        messages.wait_completed("failing_TIME5", timeout=5)


if __name__ == "__main__":
    harness.main()
