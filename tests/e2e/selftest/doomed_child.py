#!/usr/bin/python3
"""A test process that gets killed while its session runs.

Starts a session with an X server, a bus and a long-running program, prints
"ready <pid> <session id>" and waits to be killed.
"""

import os
import signal
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import harness  # noqa: E402

s = harness.Session().start()
s.spawn(["sleep", "600"])
s.spawn(["sh", "-c", "setsid sleep 600 & exec sleep 600"])
print("ready %d %s %s" % (os.getpid(), s.id, s.dir), flush=True)
signal.pause()
