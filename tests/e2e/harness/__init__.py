"""End-to-end test harness for the ORMI shell.

Importing the package moves the test process into private namespaces (see
harness.namespace) and installs clean-up hooks; see README.md for the tour.
"""

import os
import sys
import unittest

from .errors import HarnessError
from .namespace import enter_private_namespace, in_private_namespace

_HERE = os.path.dirname(os.path.abspath(__file__))
REPO_ROOT = os.path.abspath(os.path.join(_HERE, "..", "..", ".."))
SERVICE_DIR = os.path.join(REPO_ROOT, "tests", "support", "service")
if SERVICE_DIR not in sys.path:
    sys.path.insert(0, SERVICE_DIR)
E2E_DIR = os.path.dirname(_HERE)  # tests/e2e: the agent page (agent.py) beside the modules
if E2E_DIR not in sys.path:
    sys.path.append(E2E_DIR)

enter_private_namespace()

from .session import (SERVICE_PORT, CommandLog, Session, close_all_sessions,  # noqa: E402
                      fixtures_dir, install_cleanup_hooks, shell_binary)
from .proc import Process  # noqa: E402
from .util import fuse_usable, wait_until  # noqa: E402
from service import Request, Service  # noqa: E402

install_cleanup_hooks()

SERVICE_ORIGIN = "https://127.0.0.1:%d" % SERVICE_PORT
# The user agent of the shell's web views (117 characters), not the engine's own.
USER_AGENT = ("Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) "
              "Version/17.4 Safari/605.1.15")


class SessionTestCase(unittest.TestCase):
    """A TestCase whose every test gets a fresh `self.session`.

    Set `session_options` (the keyword arguments of Session) on the subclass.
    When a test fails, the session folder is kept and described on stderr.
    """

    session_options = {}

    def setUp(self):
        super().setUp()
        self.session = Session(**self.session_options).start()
        self.addCleanup(self._end_session)

    def start_on_agents(self, args=(), env=None, window=False, undecorated=False):
        """The usual start of a test that drives pages: the service with the agent page
        (`self.svc`, `self.agents`), the shell (`self.shell`) and its main page ready
        (`self.ready`, returned). With `window`, the main window shown (`self.win`); with
        `undecorated` as well, its title bar gone (the start page has handed over)."""
        from agent import Agents
        self.svc = self.session.service()
        self.agents = Agents(self.svc)
        self.shell = self.session.start_shell(args=args, env=env)
        self.ready = self.agents.wait_ready("main", timeout=60)
        if window or undecorated:
            self.win = self.session.x.wait_window(proc=self.shell, viewable=True, timeout=30)
        if undecorated:
            wait_until(lambda: not self.win.decorated(), timeout=15, message="main window undecorated")
        return self.ready

    def _failed(self):
        result = getattr(getattr(self, "_outcome", None), "result", None)
        if result is None:
            return False
        for test, _trace in list(getattr(result, "failures", [])) + list(getattr(result, "errors", [])):
            if test is self or getattr(test, "test_case", None) is self:  # a subTest counts too
                return True
        return False

    def _end_session(self):
        if self._failed():
            self.session.keep()
            sys.stderr.write("\n" + self.session.describe() + "\n")
        self.session.close()


def main():
    """Runs the calling module's tests (for `if __name__ == "__main__": harness.main()`)."""
    unittest.main(module="__main__", verbosity=2)


__all__ = ["Session", "SessionTestCase", "Service", "Request", "Process", "CommandLog", "HarnessError",
           "wait_until", "fixtures_dir", "shell_binary", "close_all_sessions", "in_private_namespace",
           "SERVICE_PORT", "SERVICE_ORIGIN", "USER_AGENT", "REPO_ROOT", "main"]
