"""Puts the test process into private namespaces of its own.

Every end-to-end test binds the service port 127.0.0.1:47443, so tests that run
in parallel each need a network namespace of their own. On first import the
harness re-executes the test's own command line under `unshare --net` (adding
`--map-root-user` for an unprivileged user). The first process in there
(_nsinit.py) is a child subreaper that ends whatever the test leaves behind,
so nothing a test started outlives it, even when the test is killed. The PID
namespace stays shared on purpose: the X server's display lock files record
PIDs, and an X server that cannot see the PIDs of the others would take their
display numbers over. The environment
variable ORMI_E2E_NETNS holds the inode of the private namespace, so the
re-executed process knows it has arrived; ORMI_E2E_NO_NAMESPACE=1 skips all of
this (for debugging against the host network).
"""

import os
import subprocess
import sys

from .errors import HarnessError
from .util import require_program

MARK = "ORMI_E2E_NETNS"
OPT_OUT = "ORMI_E2E_NO_NAMESPACE"
_INIT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "_nsinit.py")


def net_namespace_inode():
    return str(os.stat("/proc/self/ns/net").st_ino)


def in_private_namespace():
    return os.environ.get(MARK) == net_namespace_inode()


def _unshare_variants(unshare):
    base = [unshare, "--net"]
    if os.geteuid() != 0:
        base.append("--map-root-user")
    # When unshare is killed (a test runner's timeout), its child gets SIGTERM
    # and ends the test's whole process tree.
    return [base + ["--fork", "--kill-child=SIGTERM"]]


def enter_private_namespace():
    """Re-executes this process inside private namespaces; returns only when already inside
    (True) or when opted out (False). Raises HarnessError when unshare is impossible."""
    if os.environ.get(OPT_OUT) == "1":
        return False
    if in_private_namespace():
        return True
    unshare = require_program("unshare", "util-linux")
    chosen, errors = None, []
    for variant in _unshare_variants(unshare):
        probe = subprocess.run(variant + ["--", "/bin/true"], stdin=subprocess.DEVNULL,
                               stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=20)
        if probe.returncode == 0:
            chosen = variant
            break
        errors.append("`%s`: %s" % (" ".join(variant[1:]), probe.stderr.decode(errors="replace").strip()))
    if chosen is None:
        raise HarnessError("the end-to-end tests need a private network namespace, but unshare failed ("
                           + "; ".join(errors) + "). Run them as root, or allow unprivileged user "
                           "namespaces (sysctl kernel.unprivileged_userns_clone=1), or set "
                           + OPT_OUT + "=1 to run on the host network (one test at a time).")
    argv = chosen + ["--", sys.executable, _INIT, net_namespace_inode(), "--", sys.executable] + sys.orig_argv[1:]
    sys.stdout.flush()
    sys.stderr.flush()
    os.execv(unshare, argv)
    return True  # not reached
