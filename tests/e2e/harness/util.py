"""Small waiting and environment helpers shared by the harness modules."""

import os
import select
import shutil
import time

from .errors import HarnessError


def wait_until(cond, timeout=10.0, interval=0.05, message=None, ignore=()):
    """Polls cond() until it returns a truthy value and returns that value.

    cond is called at once, then every `interval` seconds. Exceptions of the
    types in `ignore` count as "not yet" (handy while a window is coming or
    going). Raises TimeoutError naming `message` (or cond) and the last value
    or ignored exception seen.
    """
    deadline = time.monotonic() + timeout
    last = None
    while True:
        try:
            value = cond()
            if value:
                return value
            last = value
        except ignore as exc:  # noqa: B030 - a tuple of exception types
            last = exc
        now = time.monotonic()
        if now >= deadline:
            what = message or getattr(cond, "__name__", repr(cond))
            raise TimeoutError("timed out after %.1f s waiting for %s (last: %r)" % (timeout, what, last))
        time.sleep(min(interval, deadline - now))


def read_line_from_fd(fd, timeout, what, alive=None):
    """Reads one newline-terminated line from fd within timeout (fd is closed after).

    alive: optional callable; when it turns false while waiting (the writer
    died), the read fails at once instead of waiting out the timeout.
    """
    deadline = time.monotonic() + timeout
    data = b""
    try:
        while b"\n" not in data:
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                raise HarnessError("%s did not report within %.0f s" % (what, timeout))
            ready, _, _ = select.select([fd], [], [], min(remaining, 0.1))
            if not ready:
                if alive is not None and not alive():
                    raise HarnessError("%s exited before it reported" % what)
                continue
            chunk = os.read(fd, 4096)
            if not chunk:
                raise HarnessError("%s closed its report pipe without a line" % what)
            data += chunk
    finally:
        os.close(fd)
    return data.split(b"\n", 1)[0].decode().strip()


def require_program(name, package):
    path = shutil.which(name)
    if path is None:
        for d in ("/usr/sbin", "/sbin", "/usr/bin", "/bin"):
            candidate = os.path.join(d, name)
            if os.access(candidate, os.X_OK):
                return candidate
        raise HarnessError("the end-to-end tests need `%s` (Debian package %s)" % (name, package))
    return path


def fuse_usable():
    """Whether this process can mount a FUSE file system (an AppImage mounts its image so)."""
    try:
        os.close(os.open("/dev/fuse", os.O_RDWR))
    except OSError:
        return False
    return os.geteuid() == 0 or shutil.which("fusermount3") is not None
