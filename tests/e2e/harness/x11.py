"""X11 queries and requests for the tests, on python3-xlib.

    x = session.x                                  # an X11 bound to the session's display
    win = x.wait_window(pid=shell.pid, viewable=True, timeout=20)
    win.size()            -> (width, height) of the client area
    win.normal_hints()    -> SizeHints(min=(380, 500), max=None)
    win.decorated()       -> False once _MOTIF_WM_HINTS says "no decorations"
    win.close()           -> WM_DELETE_WINDOW, as a window manager's close button sends it
    win.iconify(); win.activate(); win.resize(300, 300)

Every query goes to the server at once; nothing is cached, so tests poll them
with wait_until / X11.wait.
"""

import collections
import time

from .errors import HarnessError
from .util import wait_until

try:
    from Xlib import X, Xatom, Xutil, display as xdisplay, error as xerror
    from Xlib.protocol import event as xevent
except ImportError:  # pragma: no cover - depends on the machine
    X = None

Geometry = collections.namedtuple("Geometry", "x y width height")
# The shell's windows keep their page at least this large (logical pixels).
PAGE_MIN = (380, 500)
SizeHints = collections.namedtuple("SizeHints", "min max")

_WM_STATES = {Xutil.WithdrawnState: "withdrawn", Xutil.NormalState: "normal",
              Xutil.IconicState: "iconic"} if X else {}


def _require_xlib():
    if X is None:
        raise HarnessError("the X11 helpers need python3-xlib (Debian package python3-xlib) for /usr/bin/python3")


class X11:
    """A connection to one X display."""

    def __init__(self, display_name):
        _require_xlib()
        self.display_name = display_name
        try:
            self.d = xdisplay.Display(display_name)
        except Exception as exc:
            raise HarnessError("cannot connect to X display %s: %s" % (display_name, exc)) from exc
        self.root = self.d.screen().root
        self._atoms = {}

    def close(self):
        if self.d is not None:
            try:
                self.d.close()
            except Exception:
                pass
            self.d = None

    # ---- atoms and properties -----------------------------------------------

    def atom(self, name):
        a = self._atoms.get(name)
        if a is None:
            a = self._atoms[name] = self.d.intern_atom(name)
        return a

    def atom_name(self, atom):
        return self.d.get_atom_name(atom)

    def _prop(self, win, name, kind=None):
        try:
            p = win.get_full_property(self.atom(name), X.AnyPropertyType if kind is None else kind)
        except (xerror.BadWindow, xerror.BadDrawable, xerror.BadMatch):
            return None
        return p

    # ---- the window manager ---------------------------------------------------

    def wm_window(self):
        """The window manager's check window (EWMH), or None when no compliant WM runs."""
        p = self._prop(self.root, "_NET_SUPPORTING_WM_CHECK")
        if p is None or not p.value:
            return None
        child = self.d.create_resource_object("window", p.value[0])
        q = self._prop(child, "_NET_SUPPORTING_WM_CHECK")
        if q is None or not q.value or q.value[0] != p.value[0]:
            return None
        return child

    def wm_running(self):
        return self.wm_window() is not None

    def wm_name(self):
        w = self.wm_window()
        if w is None:
            return None
        p = self._prop(w, "_NET_WM_NAME")
        return _text(p)

    # ---- finding windows --------------------------------------------------------

    def _children(self, win):
        try:
            return win.query_tree().children
        except (xerror.BadWindow, xerror.BadDrawable):
            return []

    def _is_client(self, win):
        """A toolkit's top-level window: has WM_CLASS, is not override-redirect and
        is not the invisible client-leader window that GTK keeps per process."""
        try:
            attrs = win.get_attributes()
        except (xerror.BadWindow, xerror.BadDrawable):
            return False
        if attrs.override_redirect or attrs.win_class != X.InputOutput:
            return False
        if self._prop(win, "WM_CLASS") is None:
            return False
        leader = self._prop(win, "WM_CLIENT_LEADER")
        if leader is not None and leader.value and leader.value[0] == win.id:
            return False
        return True

    def client_windows(self):
        """Every client top-level, mapped or not: root children that are clients
        (no WM, or windows the WM has let go), and windows inside WM frames that
        carry WM_STATE."""
        out = []
        for child in self._children(self.root):
            if self._is_client(child):
                out.append(XWindow(self, child))
                continue
            stack = [(child, 0)]
            while stack:
                w, depth = stack.pop()
                for inner in self._children(w):
                    if self._prop(inner, "WM_STATE") is not None and self._is_client(inner):
                        out.append(XWindow(self, inner))
                    elif depth < 2:
                        stack.append((inner, depth + 1))
        return out

    def windows(self, pid=None, name=None, wm_class=None, viewable=None, pred=None):
        """Client windows filtered by _NET_WM_PID, by title (exact str, or a callable),
        by WM_CLASS instance or class name, by viewable state and by a predicate."""
        out = []
        for w in self.client_windows():
            try:
                if pid is not None and w.pid() != pid:
                    continue
                if name is not None:
                    title = w.name()
                    if callable(name):
                        if not name(title):
                            continue
                    elif title != name:
                        continue
                if wm_class is not None and wm_class not in (w.wm_class() or ()):
                    continue
                if viewable is not None and w.viewable() != viewable:
                    continue
                if pred is not None and not pred(w):
                    continue
            except WindowGone:
                continue
            out.append(w)
        return out

    def wait_window(self, pred=None, timeout=10.0, proc=None, **filters):
        """Waits for a client window matching the filters of windows(); returns the first.

        proc: a harness Process; filters by its pid and fails at once when it exits."""
        if proc is not None:
            filters.setdefault("pid", proc.pid)

        def find():
            if proc is not None and not proc.alive():
                raise HarnessError("%s exited (%s) before its window appeared:\n%s"
                                   % (proc.name, proc.returncode, proc.tail()))
            found = self.windows(pred=pred, **filters)
            return found[0] if found else None
        return wait_until(find, timeout, message="a window matching %s" % (filters or pred), ignore=(WindowGone,))

    def wait_windows(self, count, timeout=10.0, **filters):
        """Waits until exactly `count` matching windows exist; returns them."""
        def find():
            found = self.windows(**filters)
            return found if len(found) == count else None
        return wait_until(find, timeout, message="%d windows matching %s" % (count, filters),
                          ignore=(WindowGone,))

    def wait(self, cond, timeout=10.0, message=None):
        """wait_until that treats a vanished window as "not yet"."""
        return wait_until(cond, timeout, message=message, ignore=(WindowGone,))

    def window(self, wid):
        return XWindow(self, self.d.create_resource_object("window", wid))

    def input_focus(self):
        f = self.d.get_input_focus().focus
        return f if not isinstance(f, int) else None

    def active_window(self):
        """_NET_ACTIVE_WINDOW as the window manager publishes it, or None."""
        p = self._prop(self.root, "_NET_ACTIVE_WINDOW")
        if p is None or not p.value or not p.value[0]:
            return None
        return self.window(p.value[0])

    # ---- pixels -----------------------------------------------------------------

    def capture(self, x=0, y=0, width=None, height=None):
        """Reads a rectangle of the root window; returns (width, height, RGBA bytes rows)."""
        geo = self.root.get_geometry()
        width = geo.width - x if width is None else width
        height = geo.height - y if height is None else height
        img = self.root.get_image(x, y, width, height, X.ZPixmap, 0xFFFFFFFF)
        data = img.data if isinstance(img.data, bytes) else bytes(img.data)
        depth_bytes = len(data) // (width * height)
        if depth_bytes != 4:
            raise HarnessError("unsupported X image format (%d bytes per pixel)" % depth_bytes)
        rows = []
        stride = width * 4
        for row in range(height):
            line = data[row * stride:(row + 1) * stride]
            rgba = bytearray(stride)
            rgba[0::4] = line[2::4]  # server order is B, G, R, X
            rgba[1::4] = line[1::4]
            rgba[2::4] = line[0::4]
            rgba[3::4] = b"\xff" * width
            rows.append(bytes(rgba))
        return width, height, rows

    def pixel(self, x, y):
        _, _, rows = self.capture(x, y, 1, 1)
        return tuple(rows[0][:3])

    def screenshot(self, path, window=None):
        """Writes a PNG of the screen, or of a window's client area; returns the path."""
        from .png import write_png
        if window is not None:
            g = window.geometry()
            w, h, rows = self.capture(max(g.x, 0), max(g.y, 0), g.width, g.height)
        else:
            w, h, rows = self.capture()
        write_png(path, w, h, rows)
        return path

    # ---- requests to the root window -------------------------------------------

    def send_to_root(self, win, type_name, data):
        ev = xevent.ClientMessage(window=win, client_type=self.atom(type_name),
                                  data=(32, (list(data) + [0] * 5)[:5]))
        self.root.send_event(ev, event_mask=X.SubstructureRedirectMask | X.SubstructureNotifyMask)
        self.d.flush()

    def sync(self):
        self.d.sync()


class WindowGone(HarnessError):
    """The window was destroyed while it was being queried."""


class XWindow:
    """One client top-level window."""

    def __init__(self, x11, win):
        self.x = x11
        self.win = win
        self.id = win.id

    def __repr__(self):
        try:
            title = self.name()
        except WindowGone:
            title = "<gone>"
        return "<XWindow 0x%x %r>" % (self.id, title)

    def __eq__(self, other):
        return isinstance(other, XWindow) and other.id == self.id

    def __hash__(self):
        return hash(self.id)

    def _prop(self, name):
        try:
            return self.win.get_full_property(self.x.atom(name), X.AnyPropertyType)
        except (xerror.BadWindow, xerror.BadDrawable):
            raise WindowGone("window 0x%x is gone" % self.id) from None

    def _call(self, fn, *args, **kw):
        try:
            return fn(*args, **kw)
        except (xerror.BadWindow, xerror.BadDrawable):
            raise WindowGone("window 0x%x is gone" % self.id) from None

    def exists(self):
        try:
            self.win.get_attributes()
            return True
        except (xerror.BadWindow, xerror.BadDrawable):
            return False

    # ---- identity -----------------------------------------------------------------

    def pid(self):
        p = self._prop("_NET_WM_PID")
        return int(p.value[0]) if p is not None and len(p.value) else None

    def name(self):
        """_NET_WM_NAME, else WM_NAME."""
        text = _text(self._prop("_NET_WM_NAME"))
        if text is None:
            text = _text(self._prop("WM_NAME"))
        return text

    def wm_class(self):
        p = self._prop("WM_CLASS")
        if p is None:
            return None
        raw = p.value if isinstance(p.value, bytes) else bytes(p.value)
        return tuple(part.decode(errors="replace") for part in raw.split(b"\0") if part)

    # ---- state ----------------------------------------------------------------------

    def map_state(self):
        """"unmapped", "unviewable" or "viewable"."""
        state = self._call(self.win.get_attributes).map_state
        return {X.IsUnmapped: "unmapped", X.IsUnviewable: "unviewable", X.IsViewable: "viewable"}[state]

    def viewable(self):
        return self.map_state() == "viewable"

    def wm_state(self):
        """The ICCCM WM_STATE the window manager set: "normal", "iconic", "withdrawn", or None."""
        p = self._prop("WM_STATE")
        if p is None or not len(p.value):
            return None
        return _WM_STATES.get(p.value[0], str(p.value[0]))

    def net_wm_state(self):
        """The set of _NET_WM_STATE atom names, e.g. {"_NET_WM_STATE_MAXIMIZED_VERT", ...}."""
        p = self._prop("_NET_WM_STATE")
        if p is None:
            return set()
        return {self.x.atom_name(a) for a in p.value}

    def maximized(self):
        s = self.net_wm_state()
        return "_NET_WM_STATE_MAXIMIZED_VERT" in s and "_NET_WM_STATE_MAXIMIZED_HORZ" in s

    def hidden(self):
        """Minimized as the window manager reports it (_NET_WM_STATE_HIDDEN or WM_STATE iconic)."""
        return "_NET_WM_STATE_HIDDEN" in self.net_wm_state() or self.wm_state() == "iconic"

    def shown(self):
        """Mapped, viewable and not minimized: what a user would see."""
        return self.viewable() and not self.hidden()

    def focused(self):
        """True when the X input focus is this window or inside it."""
        focus = self.x.input_focus()
        while focus is not None and focus.id not in (0, self.x.root.id):
            if focus.id == self.id:
                return True
            try:
                focus = focus.query_tree().parent
            except (xerror.BadWindow, xerror.BadDrawable):
                return False
        return False

    def active(self):
        """The window manager's _NET_ACTIVE_WINDOW is this window."""
        a = self.x.active_window()
        return a is not None and a.id == self.id

    # ---- geometry and hints --------------------------------------------------------

    def geometry(self):
        """Client area: position in root coordinates and inner size."""
        g = self._call(self.win.get_geometry)
        t = self._call(self.x.root.translate_coords, self.win, 0, 0)
        return Geometry(t.x, t.y, g.width, g.height)

    def size(self):
        g = self._call(self.win.get_geometry)
        return g.width, g.height

    def normal_hints(self):
        """WM_NORMAL_HINTS minimum and maximum size, each (w, h) or None when not set."""
        h = self._call(self.win.get_wm_normal_hints)
        if h is None:
            return SizeHints(None, None)
        mn = (h.min_width, h.min_height) if h.flags & Xutil.PMinSize else None
        mx = (h.max_width, h.max_height) if h.flags & Xutil.PMaxSize else None
        return SizeHints(mn, mx)

    def motif_hints(self):
        """_MOTIF_WM_HINTS as a tuple (flags, functions, decorations, input_mode, status), or None."""
        p = self._prop("_MOTIF_WM_HINTS")
        if p is None:
            return None
        return tuple(int(v) for v in p.value)

    def decorated(self, page_min=PAGE_MIN):
        """Whether the window has a title bar: the window manager's (no MWM_HINTS_DECORATIONS
        with 0), or the toolkit's own (client-side) one, which shows in the minimum size
        hint as more height around the page than the frame's width (see frame())."""
        hints = self.motif_hints()
        if not hints or len(hints) < 3:
            return True
        flags, _functions, decorations = hints[:3]
        if not (flags & 0x2) or decorations != 0:
            return True
        frame = self.frame(page_min)
        return frame is not None and frame[1] - frame[0] > 20

    def frame(self, page_min=PAGE_MIN):
        """What the toolkit draws around the page, (width, height) in pixels: the minimum size
        hint less the page's own minimum `page_min`. None without a minimum size hint."""
        mn = self.normal_hints().min
        if mn is None:
            return None
        return mn[0] - page_min[0], mn[1] - page_min[1]

    def page_size(self, page_min=PAGE_MIN):
        """The page's size: the client window's less the toolkit's frame and title bar."""
        w, h = self.size()
        frame = self.frame(page_min) or (0, 0)
        return w - frame[0], h - frame[1]

    def user_time(self):
        """_NET_WM_USER_TIME (the time of the user's last action for this window), or None."""
        p = self._prop("_NET_WM_USER_TIME")
        return p.value[0] if p is not None and p.value else None

    def protocols(self):
        p = self._prop("WM_PROTOCOLS")
        return {self.x.atom_name(a) for a in p.value} if p is not None else set()

    def icon(self):
        """_NET_WM_ICON images as a list of (width, height, ARGB cardinals)."""
        p = self._prop("_NET_WM_ICON")
        out = []
        if p is None:
            return out
        v = list(p.value)
        i = 0
        while i + 2 <= len(v):
            w, h = v[i], v[i + 1]
            out.append((w, h, v[i + 2:i + 2 + w * h]))
            i += 2 + w * h
        return out

    # ---- requests ---------------------------------------------------------------------

    def close(self):
        """Sends WM_DELETE_WINDOW, exactly as a window manager's close button does."""
        ev = xevent.ClientMessage(window=self.win, client_type=self.x.atom("WM_PROTOCOLS"),
                                  data=(32, [self.x.atom("WM_DELETE_WINDOW"), X.CurrentTime, 0, 0, 0]))
        self._call(self.win.send_event, ev, event_mask=0)
        self.x.d.flush()

    def iconify(self):
        """Asks the window manager to minimize the window (ICCCM WM_CHANGE_STATE)."""
        self._need_wm("iconify")
        self.x.send_to_root(self.win, "WM_CHANGE_STATE", [Xutil.IconicState])

    def activate(self):
        """Raises and focuses the window: _NET_ACTIVE_WINDOW with a WM, else map/raise/focus directly."""
        if self.x.wm_running():
            self.x.send_to_root(self.win, "_NET_ACTIVE_WINDOW", [2, X.CurrentTime, 0])
        else:
            self._call(self.win.map)
            self._call(self.win.raise_window)
            self._call(self.win.set_input_focus, X.RevertToParent, X.CurrentTime)
            self.x.d.flush()

    def set_maximized(self, on=True):
        self._need_wm("maximize")
        self.x.send_to_root(self.win, "_NET_WM_STATE", [1 if on else 0, self.x.atom("_NET_WM_STATE_MAXIMIZED_VERT"),
                                                        self.x.atom("_NET_WM_STATE_MAXIMIZED_HORZ"), 1])

    def resize(self, width, height):
        """Requests a new client size (a ConfigureRequest: the window manager, if any,
        applies the size hints). Read the outcome with size()."""
        self._call(self.win.configure, width=width, height=height)
        self.x.d.flush()

    def move(self, x, y):
        self._call(self.win.configure, x=x, y=y)
        self.x.d.flush()

    def wait_size(self, pred, timeout=5.0):
        """Waits until pred((w, h)) holds; returns the size."""
        def check():
            s = self.size()
            return s if pred(s) else None
        return self.x.wait(check, timeout, message="size of %r" % self)

    def wait_stable_size(self, settle=0.3, timeout=5.0):
        """Waits until the size has not changed for `settle` seconds; returns it."""
        state = {"size": None, "since": time.monotonic()}

        def check():
            s = self.size()
            now = time.monotonic()
            if s != state["size"]:
                state["size"], state["since"] = s, now
                return None
            return s if now - state["since"] >= settle else None
        return self.x.wait(check, timeout, message="a stable size of %r" % self)

    def _need_wm(self, what):
        if not self.x.wm_running():
            raise HarnessError("%s needs a window manager: use Session(wm=True)" % what)


def _text(p):
    if p is None:
        return None
    v = p.value
    if isinstance(v, str):
        return v
    raw = v if isinstance(v, bytes) else bytes(v)
    try:
        return raw.decode("utf-8")
    except UnicodeDecodeError:
        return raw.decode("latin-1")

