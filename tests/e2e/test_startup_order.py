"""The start page's wait holds whatever the shell prepares meanwhile: the service
sees no request for /app until 350 ms after the start page has loaded, in the
main window at start and in an auxiliary window.

The start page's load is bounded from the shell's developer log (ORMI_LOG=debug),
whose time stamps are on the monotonic clock the stand-in service also records
requests by: the log notes when the shell began to serve the window's start page,
and the page cannot have had its load event before it had its bytes. The bound
checked here is therefore never later than the page's own load."""

import re
import unittest

from agent import Agents
from harness import SessionTestCase

WAIT = 0.350
PHASE = re.compile(r"^\[debug\] phase (\S+) (\d+) (\S+) (\S+)", re.M)


def start_page_served(shell, label):
    """Monotonic time (s) at which the shell began to serve the start page of window `label`, or None."""
    for name, us, who, uri in PHASE.findall(shell.stderr()):
        if name == "asset-requested" and who == label and uri.endswith("/index.html"):
            return int(us) / 1e6
    return None


class StartPageWait(SessionTestCase):

    def test_no_request_for_app_before_the_wait_is_over(self):
        svc = self.session.service()
        agents = Agents(svc)
        shell = self.session.start_shell(env={"ORMI_LOG": "debug"})
        agents.wait_ready("main")
        since = 0
        for label, open_it in (("main", None),
                               ("aux-1", lambda: agents.run("main", "return await __shell.invoke("
                                                                   "'plugin:ormi-window|new_window')"))):
            with self.subTest(window=label):
                if open_it:
                    since, _ = svc.mark()
                    open_it()
                    agents.wait_ready(label)
                served = start_page_served(shell, label)
                self.assertIsNotNone(served, "the log names the start page of %s" % label)
                app = [r for r in svc.requests[since:] if r.url_path == "/app"]
                self.assertEqual([r.method for r in app][:2], ["HEAD", "GET"])
                for r in app:
                    self.assertGreaterEqual(r.time - served, WAIT,
                                            "%s /app arrived %.0f ms after the start page of %s was served"
                                            % (r.method, (r.time - served) * 1000, label))


if __name__ == "__main__":
    unittest.main()
