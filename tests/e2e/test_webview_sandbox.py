"""The web processes' sandbox (their own mount namespace, no view of the home
directory) and the private web data directories (cookies, local storage)."""

import glob
import os
import stat

import harness
from agent import Agents
from harness import SessionTestCase, wait_until
from web_processes import web_processes


class Sandbox(SessionTestCase):
    session_options = {"wm": False}

    def test_web_process_runs_sandboxed_and_cannot_see_home(self):
        home = self.session.home
        marker = os.path.join(home, "marker.txt")
        other_cache = os.path.join(home, ".cache", "other-program", "secret.txt")
        os.makedirs(os.path.dirname(other_cache))
        for path in (marker, other_cache):
            with open(path, "w") as f:
                f.write("private")
        svc = self.session.service()
        agents = Agents(svc)
        shell = self.session.start_shell()
        agents.wait_ready("main", timeout=60)
        pids = wait_until(lambda: web_processes(shell.pid), timeout=15)
        own_ns = os.readlink("/proc/%d/ns/mnt" % shell.pid)
        # The shell's own folders: what a web process may see of the home folder.
        own = [os.path.join(home, ".cache", "ormi-desktop"), os.path.join(home, ".local", "share", "ormi-desktop")]
        # The shell's HTTP cache (the network process's) is there outside.
        http_cache = wait_until(lambda: [d for d in glob.glob(os.path.join(own[0], "*")) if "Cache" in d], timeout=15)
        for pid in pids:
            self.assertNotEqual(os.readlink("/proc/%d/ns/mnt" % pid), own_ns)
            # What the process sees of the file system is behind /proc/PID/root.
            root = "/proc/%d/root" % pid
            for hidden in [marker, other_cache] + http_cache:
                self.assertFalse(os.path.exists(root + hidden), hidden)
            seen = []
            for d, dirs, names in os.walk(root + home):
                seen += [os.path.join(d, n)[len(root):] for n in names]
            self.assertFalse([p for p in seen if not any(p.startswith(o + "/") for o in own)], seen)
            # Nothing of the home folder is writable there but the shell's own folders.
            with open("/proc/%d/mountinfo" % pid) as f:
                mounts = [line.split() for line in f]
            writable = [m[4] for m in mounts if m[4].startswith(home) and "rw" in m[5].split(",")]
            self.assertFalse([m for m in writable if not any(m.startswith(o + "/") for o in own)], writable)
        self.assertTrue(os.path.exists(marker))
        # The bridge works inside it.
        self.assertEqual(agents.run("main", "return await __shell.invoke('plugin:app|version')"), "0.2.9")

    def test_without_a_working_bubblewrap_the_shell_starts_and_says_why(self):
        svc = self.session.service()
        agents = Agents(svc)
        # In a mount namespace of its own, the engine's bubblewrap is a program that fails.
        shell = self.session.spawn(
            ["unshare", "--mount", "--propagation", "private", "sh", "-c",
             'mount --bind /bin/false /usr/bin/bwrap && exec "$0"', harness.shell_binary()],
            env={"ORMI_LOG": "warning"}, cwd=self.session.home, name="shell")
        agents.wait_ready("main", timeout=60)
        shell.wait_output("web processes run without the sandbox: bubblewrap cannot create the sandbox here",
                          timeout=15)
        self.assertEqual(agents.run("main", "return await __shell.invoke('plugin:app|version')"), "0.2.9")


class PrivateWebData(SessionTestCase):
    session_options = {"wm": False}

    def test_cookies_and_storage_are_private(self):
        svc = self.session.service()
        agents = Agents(svc)
        shell = self.session.start_shell()
        agents.wait_ready("main", timeout=60)
        data = os.path.join(self.session.home, ".local", "share", "ormi-desktop")
        cache = os.path.join(self.session.home, ".cache", "ormi-desktop")
        for root in (data, cache):
            self.assertEqual(stat.S_IMODE(os.lstat(root).st_mode), 0o700, root)
        agents.run("main", """
            document.cookie = 'session=1; max-age=3600; secure';
            localStorage.setItem('k', 'v'.repeat(1000));
            return true""")

        def files():
            found = []
            for root in (data, cache):
                for d, dirs, names in os.walk(root):
                    found += [os.path.join(d, n) for n in names]
            return found

        wait_until(lambda: any("cookies.sqlite" in f for f in files()), timeout=30, message="cookie file")
        wait_until(lambda: any("localstorage" in f.lower() for f in files()), timeout=30, message="local storage file")
        self.assert_private(data, cache)
        # What an earlier run (or another program) left readable is tightened at the next start.
        cookies = [f for f in files() if f.endswith("cookies.sqlite")][0]
        os.chmod(cookies, 0o644)
        os.chmod(data, 0o755)
        shell.stop(5)
        mark = svc.mark()
        shell = self.session.start_shell()
        agents.wait_ready("main", timeout=60, since=mark[1])
        self.assert_private(data, cache)

    def assert_private(self, *roots):
        for root in roots:
            for d, dirs, names in os.walk(root):
                self.assertEqual(stat.S_IMODE(os.lstat(d).st_mode), 0o700, d)
                for n in names:
                    p = os.path.join(d, n)
                    st = os.lstat(p)
                    if stat.S_ISREG(st.st_mode):
                        self.assertEqual(stat.S_IMODE(st.st_mode) & 0o077, 0, p)


if __name__ == "__main__":
    harness.main()
