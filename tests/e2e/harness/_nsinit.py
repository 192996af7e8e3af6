"""First process of a test's private network namespace.

Started by harness.namespace under `unshare --fork --kill-child=SIGTERM`:
brings the loopback interface up, marks the environment so the harness knows
it is inside, and runs the test command as its child. It is a child subreaper,
so whatever the test leaves behind (daemons that detached, grandchildren whose
parents died) is reparented to it; when the test ends, however it ends, it
kills all of that and exits with the test's status.

On SIGTERM (from the outside, or from unshare when unshare itself is killed)
the test is asked to end with SIGTERM and gets a few seconds to clean up.

Usage: _nsinit.py OUTER_NET_NS_INODE -- COMMAND...
"""

import ctypes
import os
import signal
import subprocess
import sys

MARK = "ORMI_E2E_NETNS"
PR_SET_CHILD_SUBREAPER = 36
TERM_GRACE_SECONDS = 5


def fail(message):
    print("e2e harness: " + message, file=sys.stderr, flush=True)
    sys.exit(125)


def children_of(pid):
    kids = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry, "rb") as fh:
                fields = fh.read().rsplit(b")", 1)[1].split()
        except (OSError, IndexError):
            continue
        if int(fields[1]) == pid:
            kids.append(int(entry))
    return kids


def kill_everything_left():
    me = os.getpid()
    while True:
        kids = children_of(me)
        if not kids:
            return
        for kid in kids:
            try:
                os.kill(kid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        for kid in kids:
            try:
                os.waitpid(kid, 0)
            except ChildProcessError:
                pass


def main():
    if len(sys.argv) < 4 or sys.argv[2] != "--":
        fail("usage: _nsinit.py OUTER_INODE -- COMMAND...")
    outer, command = sys.argv[1], sys.argv[3:]
    inode = str(os.stat("/proc/self/ns/net").st_ino)
    if inode == outer:
        fail("unshare did not create a new network namespace")
    ip = None
    for d in ("/usr/sbin", "/sbin", "/usr/bin", "/bin"):
        if os.access(os.path.join(d, "ip"), os.X_OK):
            ip = os.path.join(d, "ip")
            break
    if ip is None:
        fail("`ip` is missing (Debian package iproute2): cannot bring up lo in the test's network namespace")
    r = subprocess.run([ip, "link", "set", "lo", "up"], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    if r.returncode != 0:
        fail("`ip link set lo up` failed: " + r.stderr.decode(errors="replace").strip())
    os.environ[MARK] = inode
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
        fail("prctl(PR_SET_CHILD_SUBREAPER) failed: " + os.strerror(ctypes.get_errno()))

    child = os.fork()
    if child == 0:
        signal.signal(signal.SIGINT, signal.SIG_DFL)
        try:
            os.execvp(command[0], command)
        except OSError as exc:
            print("e2e harness: cannot run %s: %s" % (command[0], exc), file=sys.stderr, flush=True)
            os._exit(127)

    def forward(sig, _frame):
        try:
            os.kill(child, sig)
        except ProcessLookupError:
            pass
        if sig == signal.SIGTERM:
            signal.alarm(TERM_GRACE_SECONDS)

    def out_of_patience(_sig, _frame):
        try:
            os.kill(child, signal.SIGKILL)
        except ProcessLookupError:
            pass

    for sig in (signal.SIGTERM, signal.SIGHUP, signal.SIGQUIT, signal.SIGUSR1, signal.SIGUSR2):
        signal.signal(sig, forward)
    signal.signal(signal.SIGALRM, out_of_patience)
    # A terminal's Ctrl-C reaches the whole process group, the test included.
    signal.signal(signal.SIGINT, signal.SIG_IGN)

    code = 1
    while True:
        try:
            pid, status = os.waitpid(-1, 0)
        except ChildProcessError:
            break
        if pid == child:
            code = os.waitstatus_to_exitcode(status)
            code = 128 - code if code < 0 else code
            break
    signal.alarm(0)
    kill_everything_left()
    sys.exit(code)


if __name__ == "__main__":
    main()
