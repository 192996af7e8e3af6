"""The engine's web processes of a running shell, found through /proc (the tests
share the shell's PID namespace): to kill them, or to look at what they see."""

import os
import signal


def children():
    """{ppid: [(pid, command name), ...]} for every live process visible now: a process
    that has ended but is not yet reaped (a zombie) is gone already and left out."""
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
        state, ppid = stat[stat.rindex(")") + 2:].split()[:2]
        if state in ("Z", "X"):
            continue
        ppid = int(ppid)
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
    """SIGKILLs the shell's web processes, as an out-of-memory kill would; returns the PIDs
    it killed (none when there is no live one)."""
    killed = []
    for pid in web_processes(shell_pid):
        try:
            os.kill(pid, signal.SIGKILL)
            killed.append(pid)
        except ProcessLookupError:
            pass
    return killed
