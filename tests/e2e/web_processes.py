"""The engine's web processes of a running shell, found through /proc (the tests
share the shell's PID namespace): to kill them, or to look at what they see."""

import os
import signal


def children():
    """{ppid: [(pid, command name), ...]} for every process visible now."""
    kids = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                stat = f.read()
        except OSError:
            continue
        # The command name is in parentheses and may hold spaces.
        comm = stat[stat.index("(") + 1:stat.rindex(")")]
        ppid = int(stat[stat.rindex(")") + 2:].split()[1])
        kids.setdefault(ppid, []).append((int(entry), comm))
    return kids


def web_processes(shell_pid):
    """PIDs of every WebKitWebProcess below `shell_pid` (also inside the sandbox)."""
    kids = children()
    found, todo = [], [shell_pid]
    while todo:
        pid = todo.pop()
        for child, comm in kids.get(pid, []):
            if comm.startswith("WebKitWebProces"):
                found.append(child)
            todo.append(child)
    return found


def kill_web_processes(shell_pid):
    """SIGKILLs the shell's web processes, as an out-of-memory kill would; returns how many."""
    pids = web_processes(shell_pid)
    for pid in pids:
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    return len(pids)
