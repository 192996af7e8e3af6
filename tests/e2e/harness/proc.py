"""Processes started by a session: own process group, output captured to files."""

import os
import signal
import subprocess
import time

from .errors import HarnessError


class Process:
    """A child process of the session.

    It runs in a process group of its own (so that ending it ends what it
    started), with stdin from /dev/null and stdout/stderr written to
    <session>/logs/<name>.out and .err.
    """

    def __init__(self, argv, env, cwd, log_dir, name, pass_fds=()):
        self.argv = list(argv)
        self.name = name
        self.stdout_path = os.path.join(log_dir, name + ".out")
        self.stderr_path = os.path.join(log_dir, name + ".err")
        with open(self.stdout_path, "wb") as out, open(self.stderr_path, "wb") as err:
            try:
                self._popen = subprocess.Popen(self.argv, env=env, cwd=cwd, stdin=subprocess.DEVNULL,
                                               stdout=out, stderr=err, start_new_session=True,
                                               pass_fds=tuple(pass_fds), close_fds=True)
            except OSError as exc:
                raise HarnessError("cannot start %s (%s): %s" % (name, self.argv[0], exc)) from exc
        self.pid = self._popen.pid
        self.pgid = self.pid  # start_new_session makes it the leader of a new group

    def __repr__(self):
        return "<Process %s pid=%d %s>" % (self.name, self.pid,
                                           "running" if self.alive() else "exit=%s" % self.returncode)

    @property
    def returncode(self):
        return self._popen.poll()

    def alive(self):
        return self._popen.poll() is None

    def wait(self, timeout=10.0):
        """Waits for the process to end; returns its exit status (negative: killed by that signal).
        Raises TimeoutError when it is still running after `timeout` seconds."""
        try:
            return self._popen.wait(timeout)
        except subprocess.TimeoutExpired:
            raise TimeoutError("%s (pid %d) still running after %.1f s" % (self.name, self.pid, timeout)) from None

    def signal(self, sig, group=False):
        try:
            if group:
                os.killpg(self.pgid, sig)
            elif self.alive():
                os.kill(self.pid, sig)
        except ProcessLookupError:
            pass

    def terminate(self):
        self.signal(signal.SIGTERM)

    def kill(self, group=True):
        """SIGKILL to the process (and by default to its whole process group); reaps it."""
        self.signal(signal.SIGKILL, group=group)
        if not group:
            self.signal(signal.SIGKILL)
        try:
            self._popen.wait(10)
        except subprocess.TimeoutExpired:
            pass

    def stop(self, grace=3.0):
        """Ends the process group: SIGTERM, then SIGKILL after `grace` seconds. Idempotent."""
        if self.alive():
            self.signal(signal.SIGTERM, group=True)
            try:
                self._popen.wait(grace)
            except subprocess.TimeoutExpired:
                pass
        # Whatever is left in the group (children that ignored SIGTERM) goes too.
        self.signal(signal.SIGKILL, group=True)
        try:
            self._popen.wait(10)
        except subprocess.TimeoutExpired:
            pass

    def stdout(self):
        return _read(self.stdout_path)

    def stderr(self):
        return _read(self.stderr_path)

    def wait_output(self, text, timeout=10.0, stream="stderr"):
        """Waits until `text` appears in the process's stdout or stderr file; returns the file's text."""
        from .util import wait_until
        reader = self.stderr if stream == "stderr" else self.stdout

        def found():
            current = reader()
            return current if text in current else None

        return wait_until(found, timeout, message="%r in %s of %s" % (text, stream, self.name))

    def tail(self, lines=40):
        parts = []
        for label, text in (("stdout", self.stdout()), ("stderr", self.stderr())):
            body = "\n".join(text.splitlines()[-lines:])
            parts.append("--- %s %s (pid %d, %s) ---\n%s" % (
                self.name, label, self.pid, "running" if self.alive() else "exit %s" % self.returncode, body))
        return "\n".join(parts)


def _read(path):
    try:
        with open(path, "rb") as fh:
            return fh.read().decode("utf-8", errors="replace")
    except FileNotFoundError:
        return ""


def sweep_marked(marker_name, marker_value, timeout=5.0):
    """SIGKILLs every process whose environment carries marker_name=marker_value
    (descendants that left their process group) and waits until they are gone."""
    needle = ("%s=%s" % (marker_name, marker_value)).encode() + b"\0"
    me = os.getpid()
    victims = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or int(entry) == me:
            continue
        try:
            with open("/proc/%s/environ" % entry, "rb") as fh:
                env = fh.read()
        except OSError:
            continue
        if needle in env or env.endswith(needle[:-1]):
            victims.append(int(entry))
    for pid in victims:
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    deadline = time.monotonic() + timeout
    for pid in victims:
        while time.monotonic() < deadline and _running(pid):
            time.sleep(0.02)
    return victims


def _running(pid):
    try:
        with open("/proc/%d/stat" % pid, "rb") as fh:
            state = fh.read().rsplit(b")", 1)[1].split()[0]
        return state not in (b"Z", b"X")
    except (OSError, IndexError):
        return False
