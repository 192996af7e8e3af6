"""Files dragged from another program onto a window, over the X drag-and-drop
protocol (XDND, version 5), as a file manager does it.

    with FileDrag(session.display, win, ["/home/u/report.csv"]) as drag:
        result = drag.drop(at=(200, 150))
        result.accepted   -> the target accepted the drop (its last XdndStatus)
        result.finished   -> the target sent XdndFinished
        result.fetched    -> the selection targets it asked for ("text/uri-list", ...)
        drag.serve(lambda: page_saw_it(), timeout=10)

The source is a window of its own connection; it owns XdndSelection and hands
the file URIs to whoever converts it. `at` is relative to the target window.
"""

import collections
import select
import time
import urllib.parse

from .errors import HarnessError
from .x11 import _require_xlib

try:
    from Xlib import X, Xatom, display as xdisplay
    from Xlib.protocol import event as xevent
except ImportError:  # pragma: no cover - depends on the machine
    X = None

DropResult = collections.namedtuple("DropResult", "accepted finished fetched")

XDND_VERSION = 5


class _Source:
    def __init__(self, display_name, target_id, uris):
        _require_xlib()
        self.d = xdisplay.Display(display_name)
        self.atoms = {}
        self.target = self.d.create_resource_object("window", target_id)
        root = self.d.screen().root
        self.window = root.create_window(-10, -10, 1, 1, 0, X.CopyFromParent, X.InputOutput, X.CopyFromParent,
                                         event_mask=X.PropertyChangeMask)
        self.uri_list = "".join(u + "\r\n" for u in uris).encode()
        self.accepted = False
        self.status_seen = False
        self.finished = False
        self.fetched = []

    def atom(self, name):
        if name not in self.atoms:
            self.atoms[name] = self.d.intern_atom(name)
        return self.atoms[name]

    def close(self):
        try:
            self.window.destroy()
            self.d.close()
        except Exception:
            pass

    def send(self, type_name, data):
        ev = xevent.ClientMessage(window=self.target, client_type=self.atom(type_name),
                                  data=(32, (list(data) + [0] * 5)[:5]))
        self.target.send_event(ev, event_mask=X.NoEventMask)
        self.d.flush()

    def handle(self, ev):
        if ev.type == X.SelectionRequest:
            self.answer_selection(ev)
        elif ev.type == X.ClientMessage and ev.window.id == self.window.id:
            kind = self.d.get_atom_name(ev.client_type)
            values = ev.data[1]
            if kind == "XdndStatus":
                self.status_seen = True
                self.accepted = bool(values[1] & 1)
            elif kind == "XdndFinished":
                self.finished = True

    def answer_selection(self, ev):
        wanted = self.d.get_atom_name(ev.target)
        self.fetched.append(wanted)
        prop = ev.property or ev.target
        if wanted in ("text/uri-list", "text/x-moz-url", "UTF8_STRING", "STRING", "TEXT", "text/plain"):
            ev.requestor.change_property(prop, ev.target, 8, self.uri_list)
        elif wanted == "TARGETS":
            ev.requestor.change_property(prop, Xatom.ATOM, 32, [self.atom("TARGETS"), self.atom("text/uri-list")])
        else:
            prop = X.NONE
        notify = xevent.SelectionNotify(time=ev.time, requestor=ev.requestor, selection=ev.selection,
                                        target=ev.target, property=prop)
        ev.requestor.send_event(notify, event_mask=X.NoEventMask)
        self.d.flush()

    def pump(self, until, timeout):
        """Handles events until until() holds or timeout passes; returns until()."""
        deadline = time.monotonic() + timeout
        while not until():
            while self.d.pending_events():
                self.handle(self.d.next_event())
                if until():
                    return True
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                return until()
            select.select([self.d.fileno()], [], [], min(remaining, 0.05))
        return True


class FileDrag:
    """Files held by a drag source, ready to be dropped onto `target` (an XWindow or an id).

        with FileDrag(session.display, win, [path]) as drag:
            result = drag.drop(at=(200, 150))
            report = drag.serve(lambda: find_report(), timeout=10)

    The source keeps its selection until it is closed: a target may ask for the data
    again while it handles the drop, so wait for the drop's outcome with serve()."""

    def __init__(self, display_name, target, paths):
        self.target_id = getattr(target, "id", target)
        uris = ["file://" + urllib.parse.quote(p) for p in paths]
        self.src = _Source(display_name, self.target_id, uris)

    def __enter__(self):
        return self

    def __exit__(self, *_exc):
        self.close()

    def close(self):
        self.src.close()

    def drop(self, at=(100, 100), timeout=10.0, settle=3):
        """Enters the target, rests at `at` (relative to it) until it has accepted `settle`
        positions in a row, and drops; a target that never accepts is left again."""
        src = self.src
        aware = src.target.get_full_property(src.atom("XdndAware"), X.AnyPropertyType)
        if aware is None or not aware.value:
            raise HarnessError("window 0x%x does not take drops (no XdndAware)" % self.target_id)
        version = min(XDND_VERSION, aware.value[0])
        origin = src.target.translate_coords(src.d.screen().root, 0, 0)
        x, y = -origin.x + at[0], -origin.y + at[1]
        src.window.set_selection_owner(src.atom("XdndSelection"), X.CurrentTime)
        src.send("XdndEnter", [src.window.id, version << 24, src.atom("text/uri-list"), 0, 0])
        position = [src.window.id, 0, (x << 16) | y, X.CurrentTime, src.atom("XdndActionCopy")]
        # A web view answers a position with what its page said about an earlier one, so
        # the pointer rests (as a hand does) until the answer has stayed "accept" a few times.
        deadline = time.monotonic() + timeout
        accepting = 0
        while accepting < settle and time.monotonic() < deadline:
            src.status_seen = False
            src.send("XdndPosition", position)
            if src.pump(lambda: src.status_seen, max(0.1, deadline - time.monotonic())):
                accepting = accepting + 1 if src.accepted else 0
        if accepting < settle:
            src.send("XdndLeave", [src.window.id])
            return DropResult(False, False, list(src.fetched))
        src.send("XdndDrop", [src.window.id, 0, X.CurrentTime])
        src.pump(lambda: src.finished, max(0.1, deadline - time.monotonic()))
        return DropResult(True, src.finished, list(src.fetched))

    def serve(self, cond, timeout=10.0, interval=0.05):
        """Answers the target's requests for the data until cond() returns a truthy value,
        which it returns; raises TimeoutError when it does not within timeout."""
        deadline = time.monotonic() + timeout
        while True:
            value = cond()
            if value:
                return value
            if time.monotonic() >= deadline:
                raise TimeoutError("timed out after %.1f s waiting for %s" % (timeout, getattr(cond, "__name__", cond)))
            self.src.pump(lambda: False, interval)
