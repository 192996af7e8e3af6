"""Which program a restart starts when APPIMAGE names none: the executable's own
file (not the name it was started under), with the same arguments."""

import os

from agent import Agents
import harness
from harness import SessionTestCase, wait_until

BUS_NAME = "dev.solvar.ormi.SingleInstance"


class RestartPath(SessionTestCase):
    def owner_pid(self, old_owner=None):
        def owner():
            o = self.session.bus.name_owner(BUS_NAME)
            return o if o and o != old_owner else None
        unique = wait_until(owner, timeout=30, message="a shell owning the single-instance name")
        return unique, self.session.bus.call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                             "GetConnectionUnixProcessID", "(s)", (unique,))[0]

    def test_without_appimage_the_executable_itself_starts_again(self):
        # Started under another name (a link): the restart still names the real file.
        link = os.path.join(self.session.bin_dir, "ormi-link")
        os.symlink(harness.shell_binary(), link)
        svc = self.session.service()
        agents = Agents(svc)
        for appimage in (None, ""):  # an empty APPIMAGE names no file either
            with self.subTest(appimage=appimage):
                _, reports = svc.mark()
                first = self.session.spawn([link, "--one", "two words"], env={"APPIMAGE": appimage}, name="first")
                agents.wait_ready("main", since=reports)
                old_owner, old_pid = self.owner_pid()
                self.assertEqual(old_pid, first.pid)
                _, reports = svc.mark()
                agents.send("main", "await __shell.services.process.relaunch(); return true")
                self.assertEqual(first.wait(timeout=30), 0)
                _, pid = self.owner_pid(old_owner)
                with open("/proc/%d/cmdline" % pid, "rb") as fh:
                    argv = fh.read().split(b"\0")[:-1]
                self.assertEqual(argv, [os.path.realpath(harness.shell_binary()).encode(), b"--one", b"two words"])
                agents.wait_ready("main", since=reports)
                os.kill(pid, 15)
                self.session.bus.wait_name_gone(BUS_NAME, timeout=10)


if __name__ == "__main__":
    harness.main()
