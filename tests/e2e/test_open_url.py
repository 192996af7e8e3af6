"""plugin:opener|open_url from a service page: the first launcher of xdg-open,
gio open, gnome-open and kde-open that starts takes the URL; with none, the
call fails. The shell's PATH holds only the session's own programs, so the
launchers present are exactly the ones a case puts there."""

import os

from agent import Agents
import harness
from harness import SessionTestCase, wait_until

LAUNCHERS = ("xdg-open", "gio", "gnome-open", "kde-open")
OPEN = "return await __shell.invoke('plugin:opener|open_url', {url: %r})"


class OpenUrl(SessionTestCase):
    def test_the_first_launcher_that_starts_takes_the_url(self):
        svc = self.session.service()
        agents = Agents(svc)
        self.session.start_shell(env={"PATH": self.session.bin_dir})
        agents.wait_ready("main")
        cases = [
            # (launchers present, which of them is called and with what)
            (LAUNCHERS, ("xdg-open", [])),
            (("gio", "gnome-open", "kde-open"), ("gio", ["open"])),
            (("gnome-open", "kde-open"), ("gnome-open", [])),
            (("kde-open",), ("kde-open", [])),
            # A launcher that starts and then fails still counts as started.
            (("xdg-open!",), ("xdg-open", [])),
        ]
        for n, (present, (called, leading)) in enumerate(cases):
            with self.subTest(present=present):
                url = "https://example.com/case-%d" % n
                logs = self.install_launchers(present)
                self.assertIsNone(agents.run("main", OPEN % url))
                logs[called].wait_call(lambda argv: argv[1:] == leading + [url], timeout=10)
                for name, log in logs.items():
                    self.assertEqual(len(log.calls()), 1 if name == called else 0, name)

        self.install_launchers(())
        error = agents.reject("main", OPEN % "https://example.com/none")
        self.assertTrue(error.startswith("no launcher worked, at least one error"), error)
        self.assertIn("xdg-open", error)

    def install_launchers(self, present):
        """Leaves exactly the launchers in `present` in the session's bin folder (a name
        ending in "!" exits with status 1); answers their call logs, emptied."""
        logs = {}
        for name in LAUNCHERS:
            path = os.path.join(self.session.bin_dir, name)
            if os.path.exists(path):
                os.remove(path)
        for entry in present:
            name = entry.rstrip("!")
            logs[name] = self.session.record_command(name, exit_code=1 if entry.endswith("!") else 0)
            if os.path.exists(logs[name].path):
                os.remove(logs[name].path)
        return logs


if __name__ == "__main__":
    harness.main()
