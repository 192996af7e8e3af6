"""X11 startup notification as a launcher and a taskbar see it.

    with StartupMessages(session.display) as messages:
        ...                                            # a launch with DESKTOP_STARTUP_ID set
        messages.wait(lambda m: m.kind == "remove" and m.fields.get("ID") == "launch-1_TIME5")

Programs tell the desktop that a launch has begun, changed or ended in client messages
of type _NET_STARTUP_INFO_BEGIN (the first 20 bytes) and _NET_STARTUP_INFO (the rest),
sent to the root window for every client that selects PropertyChange there, each
message text ending at a NUL byte: `remove: ID=<id>` completes a launch. A watcher
keeps a connection of its own and reads them on a thread.
"""

import collections
import select
import threading

from .util import wait_until
from .x11 import _require_xlib

try:
    from Xlib import X, display as xdisplay
except ImportError:  # pragma: no cover - depends on the machine
    X = None

StartupMessage = collections.namedtuple("StartupMessage", "kind fields text")


def parse_startup_message(text):
    """`kind: KEY=value KEY2="quoted value"` -> StartupMessage (backslash escapes undone)."""
    kind, _, rest = text.partition(":")
    fields = {}
    i = 0
    while i < len(rest):
        while i < len(rest) and rest[i] == " ":
            i += 1
        key_end = rest.find("=", i)
        if key_end < 0:
            break
        key = rest[i:key_end]
        i = key_end + 1
        value = []
        quoted = False
        while i < len(rest) and (quoted or rest[i] != " "):
            c = rest[i]
            if c == "\\" and i + 1 < len(rest):
                value.append(rest[i + 1])
                i += 2
                continue
            if c == '"':
                quoted = not quoted
            else:
                value.append(c)
            i += 1
        fields[key] = "".join(value)
    return StartupMessage(kind.strip(), fields, text)


class StartupMessages:
    """Every startup notification message sent on a display, in the order sent."""

    def __init__(self, display_name):
        _require_xlib()
        self.d = xdisplay.Display(display_name)
        root = self.d.screen().root
        self._begin = self.d.intern_atom("_NET_STARTUP_INFO_BEGIN")
        self._more = self.d.intern_atom("_NET_STARTUP_INFO")
        root.change_attributes(event_mask=X.PropertyChangeMask)
        self.d.sync()
        self._lock = threading.Lock()
        self._messages = []
        self._partial = {}  # sending window -> bytes of a message not yet ended
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, name="startup-messages", daemon=True)
        self._thread.start()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def _run(self):
        fd = self.d.fileno()
        while not self._stop.is_set():
            if not self.d.pending_events():
                select.select([fd], [], [], 0.1)
                if not self.d.pending_events():
                    continue
            ev = self.d.next_event()
            if ev.type != X.ClientMessage or ev.client_type not in (self._begin, self._more):
                continue
            fmt, data = ev.data
            if fmt != 8:
                continue
            chunk = bytes(data)
            sender = ev.window.id
            if ev.client_type == self._begin:
                self._partial[sender] = b""
            elif sender not in self._partial:
                continue
            buf = self._partial[sender] + chunk
            end = buf.find(b"\0")
            if end < 0:
                self._partial[sender] = buf
                continue
            del self._partial[sender]
            message = parse_startup_message(buf[:end].decode("utf-8", "replace"))
            with self._lock:
                self._messages.append(message)

    def messages(self, pred=None):
        with self._lock:
            return [m for m in self._messages if pred is None or pred(m)]

    def completed(self, startup_id):
        """The "remove" messages for `startup_id`."""
        return self.messages(lambda m: m.kind == "remove" and m.fields.get("ID") == startup_id)

    def wait(self, pred, timeout=10.0, message=None):
        return wait_until(lambda: self.messages(pred), timeout,
                          message=message or "a startup notification message")[0]

    def wait_completed(self, startup_id, timeout=10.0):
        return wait_until(lambda: self.completed(startup_id), timeout,
                          message="the launch %s completed (remove: ID=%s)" % (startup_id, startup_id))[0]

    def close(self):
        self._stop.set()
        self._thread.join(5)
        try:
            self.d.close()
        except Exception:
            pass

