#!/usr/bin/python3
"""One of several processes that each hold the service port at the same time.

    parallel_child.py RELEASE_FILE

Enters its own namespaces (by importing the harness), starts the service on
127.0.0.1:47443, prints "bound <net namespace inode>" and keeps the port until
RELEASE_FILE exists.
"""

import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import harness  # noqa: E402
from harness.namespace import net_namespace_inode  # noqa: E402

with harness.Session(x11=False, dbus=False) as s:
    svc = s.service()
    print("bound %s %d" % (net_namespace_inode(), svc.port), flush=True)
    harness.wait_until(lambda: os.path.exists(sys.argv[1]), timeout=60, message="the release file")
