"""A private desktop world for one end-to-end test.

    with Session(wm=True) as s:          # Xvfb + private D-Bus + openbox
        svc = s.service()                # the HTTPS stand-in on 127.0.0.1:47443
        shell = s.start_shell()
        win = s.x.wait_window(pid=shell.pid, viewable=True, timeout=30)
        svc.wait_report({"kind": "loaded"}, timeout=30)

Everything a session starts is ended when it closes, also when the test fails:
processes are started in process groups of their own and ended group-wise,
then every process still carrying the session's environment marker is killed.
"""

import atexit
import os
import random
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import uuid

from .dbus import Bus, gdbus
from .errors import HarnessError
from .proc import Process, sweep_marked
from .util import read_line_from_fd, require_program, wait_until

SERVICE_PORT = 47443
SESSION_MARK = "ORMI_E2E_SESSION"

# Variables that describe the developer's own desktop: none of them may leak
# into a test's world.
_BLOCKED_PREFIXES = ("DBUS_", "XDG_", "WAYLAND_", "GDK_", "GTK_", "GIO_", "GSETTINGS_", "WEBKIT_", "AT_SPI",
                     "QT_", "LC_", "ORMI_E2E_", "SSL_CERT_")
_BLOCKED = {"DISPLAY", "XAUTHORITY", "SESSION_MANAGER", "DESKTOP_SESSION", "APPIMAGE", "HOME", "TMPDIR", "LANG",
            "LANGUAGE", "NO_AT_BRIDGE", "GNOME_DESKTOP_SESSION_ID", "KDE_FULL_SESSION", "BROWSER",
            "LIBGL_ALWAYS_SOFTWARE", "ORMI_BIN", "ORMI_FIXTURES"}

_OPENBOX_RC = """<?xml version="1.0" encoding="UTF-8"?>
<openbox_config xmlns="http://openbox.org/3.4/rc">
  <resistance><strength>0</strength><screen_edge_strength>0</screen_edge_strength></resistance>
  <focus><focusNew>yes</focusNew><followMouse>no</followMouse></focus>
  <placement><policy>Smart</policy><center>yes</center></placement>
  <desktops><number>1</number></desktops>
  <margins><top>0</top><bottom>0</bottom><left>0</left><right>0</right></margins>
  <keyboard/>
  <mouse>
    <context name="Client">
      <mousebind button="Left" action="Press"><action name="Focus"/><action name="Raise"/></mousebind>
    </context>
    <context name="Titlebar">
      <mousebind button="Left" action="Press"><action name="Focus"/><action name="Raise"/></mousebind>
      <mousebind button="Left" action="Drag"><action name="Move"/></mousebind>
    </context>
    <context name="Close">
      <mousebind button="Left" action="Click"><action name="Close"/></mousebind>
    </context>
    <context name="Iconify">
      <mousebind button="Left" action="Click"><action name="Iconify"/></mousebind>
    </context>
    <context name="Maximize">
      <mousebind button="Left" action="Click"><action name="ToggleMaximize"/></mousebind>
    </context>
  </mouse>
  <menu><file>none.xml</file></menu>
</openbox_config>
"""

_DBUS_CONF = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <keep_umask/>
  <listen>unix:dir={socket_dir}</listen>
  <auth>EXTERNAL</auth>
  <servicedir>{service_dir}</servicedir>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
"""

_open_sessions = []

# X display numbers the sessions use: clear of a desktop's :0/:1 and of
# xvfb-run's default :99.
_DISPLAY_RANGE = (120, 920)


def _lock_pid(number):
    try:
        with open("/tmp/.X%d-lock" % number) as fh:
            return int(fh.read().strip() or 0)
    except (OSError, ValueError):
        return None


def _display_taken(number):
    """A live X server holds the display's lock file, or its socket file answers."""
    pid = _lock_pid(number)
    if pid:
        try:
            os.kill(pid, 0)
            return True
        except ProcessLookupError:
            pass
        except PermissionError:
            return True
    path = "/tmp/.X11-unix/X%d" % number
    if os.path.exists(path):
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            s.connect(path)
            return True
        except OSError:
            return False
        finally:
            s.close()
    return False


def _display_ready(number, pid):
    """Our server holds the lock and accepts connections on its abstract socket
    (which lives in this network namespace, so it cannot be someone else's)."""
    if _lock_pid(number) != pid:
        return False
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    try:
        s.connect("\0/tmp/.X11-unix/X%d" % number)
        return True
    except OSError:
        return False
    finally:
        s.close()


def fixtures_dir():
    path = os.environ.get("ORMI_FIXTURES")
    if not path:
        raise HarnessError("ORMI_FIXTURES is not set: point it at <build>/fixtures "
                           "(made by tests/support/make-fixtures.sh)")
    if not os.path.isfile(os.path.join(path, "tls", "cert.pem")):
        raise HarnessError("ORMI_FIXTURES=%s holds no tls/cert.pem; run tests/support/make-fixtures.sh %s"
                           % (path, path))
    return path


def shell_binary():
    path = os.environ.get("ORMI_BIN")
    if not path:
        raise HarnessError("ORMI_BIN is not set: point it at the built shell executable")
    if not (os.path.isfile(path) and os.access(path, os.X_OK)):
        raise HarnessError("ORMI_BIN=%s is not an executable file" % path)
    return path


def _session_parent():
    override = os.environ.get("ORMI_E2E_TMP")
    if override:
        return override
    tmp = tempfile.gettempdir()
    # Socket paths live under the session folder and must stay short (108 bytes).
    return tmp if len(tmp) <= 40 else "/tmp"


class Session:
    """One test's private world. Options:

    x11      start Xvfb (1920x1080x24) and export DISPLAY (default True)
    wm       start openbox on it and wait until it manages the screen (default False)
    wayland  start a headless Weston and export WAYLAND_DISPLAY; with x11=False
             GDK_BACKEND becomes "wayland" (default False)
    dbus     start a private session bus (default True)
    """

    def __init__(self, x11=True, wm=False, wayland=False, dbus=True, screen="1920x1080x24", name=None):
        if wm and not x11:
            raise HarnessError("a window manager needs the X server: Session(x11=True, wm=True)")
        self.options = dict(x11=x11, wm=wm, wayland=wayland, dbus=dbus, screen=screen)
        self.name = name or "session"
        self.id = uuid.uuid4().hex[:12]
        self.dir = None
        self.display = None
        self.bus_address = None
        self.wayland_display = None
        self._env = None
        self._infra = []       # Xvfb, dbus-daemon, weston, openbox: ended last
        self._procs = []       # what the test started
        self._services = []
        self._x = None
        self._bus = None
        self._xdo = None
        self._closed = False
        self._started = False
        self._keep = os.environ.get("ORMI_E2E_KEEP") == "1"

    # ---- lifecycle -------------------------------------------------------------

    def __enter__(self):
        return self.start()

    def __exit__(self, exc_type, exc, tb):
        if exc_type is not None and self.dir is not None:
            self._keep = True
            try:
                sys.stderr.write("\n" + self.describe() + "\n")
            except Exception:
                pass
        self.close()
        return False

    def start(self):
        if self._started:
            return self
        self._started = True
        _open_sessions.append(self)
        try:
            self._make_dirs()
            self._env = self._base_env()
            if self.options["x11"]:
                self._start_xvfb()
            if self.options["dbus"]:
                self._start_dbus()
            if self.options["wayland"]:
                self._start_weston()
            if self.options["wm"]:
                self._start_openbox()
        except BaseException:
            self._keep = True
            self.close()
            raise
        return self

    def close(self):
        """Ends everything the session started; safe to call more than once."""
        if self._closed or not self._started:
            return
        self._closed = True
        problems = []

        def attempt(what, fn):
            try:
                fn()
            except Exception as exc:  # teardown goes on; the problem is reported below
                problems.append("%s: %r" % (what, exc))

        for p in reversed(self._procs):
            attempt("stopping %s" % p.name, p.stop)
        for svc in self._services:
            attempt("stopping the service", svc.stop)
        if self._x is not None:
            attempt("closing the X connection", self._x.close)
        if self._bus is not None:
            attempt("closing the bus connection", self._bus.close)
        for p in reversed(self._infra):
            attempt("stopping %s" % p.name, lambda p=p: p.stop(grace=2.0))
        attempt("sweeping leftovers", lambda: sweep_marked(SESSION_MARK, self.id))
        if self in _open_sessions:
            _open_sessions.remove(self)
        if self.dir is not None:
            if self._keep:
                sys.stderr.write("e2e session files kept in %s\n" % self.dir)
            else:
                shutil.rmtree(self.dir, ignore_errors=True)
        if problems:
            sys.stderr.write("e2e session teardown problems:\n  " + "\n  ".join(problems) + "\n")

    def keep(self):
        """Keeps the session folder (logs, home) after close, and says where it is."""
        self._keep = True

    # ---- the environment ---------------------------------------------------------

    def _make_dirs(self):
        parent = _session_parent()
        os.makedirs(parent, exist_ok=True)
        self.dir = tempfile.mkdtemp(prefix="ormi-e2e-", dir=parent)
        self.home = os.path.join(self.dir, "home")
        self.runtime_dir = os.path.join(self.dir, "run")
        self.tmp_dir = os.path.join(self.dir, "tmp")
        self.log_dir = os.path.join(self.dir, "logs")
        self.bin_dir = os.path.join(self.dir, "bin")
        for d in (self.home, self.tmp_dir, self.log_dir, self.bin_dir,
                  os.path.join(self.home, ".config"), os.path.join(self.home, ".cache"),
                  os.path.join(self.home, ".local", "share"), os.path.join(self.home, ".local", "state")):
            os.makedirs(d, exist_ok=True)
        os.makedirs(self.runtime_dir, mode=0o700)
        os.chmod(self.runtime_dir, 0o700)

    def _base_env(self):
        env = {k: v for k, v in os.environ.items()
               if k not in _BLOCKED and not k.startswith(_BLOCKED_PREFIXES)}
        env.update({
            "HOME": self.home,
            "XDG_CONFIG_HOME": os.path.join(self.home, ".config"),
            "XDG_CACHE_HOME": os.path.join(self.home, ".cache"),
            "XDG_DATA_HOME": os.path.join(self.home, ".local", "share"),
            "XDG_STATE_HOME": os.path.join(self.home, ".local", "state"),
            "XDG_RUNTIME_DIR": self.runtime_dir,
            "TMPDIR": self.tmp_dir,
            "LANG": "C.UTF-8",
            "NO_AT_BRIDGE": "1",
            "WEBKIT_DISABLE_DMABUF_RENDERER": "1",
            "GDK_BACKEND": "x11",
            "GSETTINGS_BACKEND": "memory",
            "PATH": self.bin_dir + os.pathsep + os.environ.get("PATH", "/usr/bin:/bin"),
            SESSION_MARK: self.id,
        })
        if self.options["wayland"] and not self.options["x11"]:
            env["GDK_BACKEND"] = "wayland"
            env["XDG_SESSION_TYPE"] = "wayland"
        else:
            env["XDG_SESSION_TYPE"] = "x11"
        return env

    @property
    def env(self):
        """A copy of the environment that the session's programs get."""
        return dict(self._env)

    def child_env(self, overrides=None):
        """The session environment with overrides applied (a value of None removes the variable)."""
        env = dict(self._env)
        for k, v in (overrides or {}).items():
            if v is None:
                env.pop(k, None)
            else:
                env[k] = str(v)
        return env

    # ---- infrastructure ---------------------------------------------------------------

    def _infra_proc(self, argv, name, pass_fds=(), env=None):
        p = Process(argv, env or self._env, self.dir, self.log_dir, name, pass_fds=pass_fds)
        self._infra.append(p)
        return p

    def _start_xvfb(self):
        # The display number is chosen here, not with Xvfb's -displayfd: that
        # search only notices servers whose abstract socket it can see, and
        # abstract sockets belong to a network namespace, so from inside a test's
        # namespace it would take over the display (and the socket file) of a
        # server outside. An explicit display number goes through the X lock
        # file in /tmp, which every server on the machine honours.
        exe = require_program("Xvfb", "xvfb")
        first = random.randrange(_DISPLAY_RANGE[0], _DISPLAY_RANGE[1])
        span = _DISPLAY_RANGE[1] - _DISPLAY_RANGE[0]
        for attempt in range(60):
            number = _DISPLAY_RANGE[0] + (first - _DISPLAY_RANGE[0] + attempt) % span
            if _display_taken(number):
                continue
            p = Process([exe, ":%d" % number, "-screen", "0", self.options["screen"], "-nolisten", "tcp",
                         "-noreset"], self._env, self.dir, self.log_dir, "xvfb")
            wait_until(lambda: not p.alive() or _display_ready(number, p.pid), 20,
                       message="Xvfb on :%d" % number)
            if p.alive():
                self._infra.append(p)
                self.display = ":%d" % number
                self._env["DISPLAY"] = self.display
                return
            if "already active" not in p.stderr():
                raise HarnessError("Xvfb :%d failed (exit %s):\n%s" % (number, p.returncode, p.tail()))
            # Another server took the number first; try the next one.
        raise HarnessError("no free X display number found")

    def _start_dbus(self):
        exe = require_program("dbus-daemon", "dbus-daemon")
        self.dbus_service_dir = os.path.join(self.dir, "dbus-services")
        socket_dir = os.path.join(self.dir, "bus")
        os.makedirs(self.dbus_service_dir, exist_ok=True)
        os.makedirs(socket_dir, exist_ok=True)
        conf = os.path.join(self.dir, "dbus.conf")
        with open(conf, "w") as fh:
            fh.write(_DBUS_CONF.format(socket_dir=socket_dir, service_dir=self.dbus_service_dir))
        r, w = os.pipe()
        try:
            p = self._infra_proc([exe, "--config-file=" + conf, "--nofork", "--nopidfile",
                                  "--print-address=%d" % w], "dbus", pass_fds=(w,))
        finally:
            os.close(w)
        address = read_line_from_fd(r, 20, "dbus-daemon", alive=p.alive)
        if not address.startswith("unix:"):
            raise HarnessError("dbus-daemon printed %r instead of an address:\n%s" % (address, p.tail()))
        self.bus_address = address
        self._env["DBUS_SESSION_BUS_ADDRESS"] = address

    def _start_weston(self):
        exe = require_program("weston", "weston")
        name = "wayland-ormi-" + self.id[:6]
        width, height = self.options["screen"].split("x")[:2]
        env = dict(self._env)
        env.pop("DISPLAY", None)
        p = self._infra_proc([exe, "--backend=headless-backend.so", "--socket=" + name, "--use-pixman",
                              "--width=" + width, "--height=" + height, "--idle-time=0", "--no-config"],
                             "weston", env=env)
        path = os.path.join(self.runtime_dir, name)

        def ready():
            if not p.alive():
                raise HarnessError("weston exited (%s):\n%s" % (p.returncode, p.tail()))
            if not os.path.exists(path):
                return False
            s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            try:
                s.connect(path)
                return True
            except OSError:
                return False
            finally:
                s.close()

        wait_until(ready, 20, message="weston's socket %s" % path)
        self.wayland_display = name
        self._env["WAYLAND_DISPLAY"] = name

    def _start_openbox(self):
        exe = require_program("openbox", "openbox")
        rc = os.path.join(self.dir, "openbox-rc.xml")
        with open(rc, "w") as fh:
            fh.write(_OPENBOX_RC)
        p = self._infra_proc([exe, "--sm-disable", "--config-file", rc], "openbox")

        def ready():
            if not p.alive():
                raise HarnessError("openbox exited (%s):\n%s" % (p.returncode, p.tail()))
            return self.x.wm_running()

        wait_until(ready, 20, message="openbox to manage the screen")

    # ---- helpers bound to the session ---------------------------------------------------

    @property
    def x(self):
        """An X11 helper connected to the session's display."""
        if self._x is None:
            if self.display is None:
                raise HarnessError("this session has no X server (Session(x11=True))")
            from .x11 import X11
            self._x = X11(self.display)
        return self._x

    @property
    def xdo(self):
        if self._xdo is None:
            if self.display is None:
                raise HarnessError("this session has no X server (Session(x11=True))")
            from .xdo import Xdo
            self._xdo = Xdo(self._env)
        return self._xdo

    @property
    def bus(self):
        """A Gio connection to the session's bus."""
        if self._bus is None:
            if self.bus_address is None:
                raise HarnessError("this session has no D-Bus (Session(dbus=True))")
            self._bus = Bus(self.bus_address)
        return self._bus

    def gdbus(self, *args, timeout=15.0):
        return gdbus(self._env, *args, timeout=timeout)

    # ---- programs --------------------------------------------------------------------------

    def spawn(self, argv, env=None, cwd=None, name=None):
        """Starts a program in the session's world (cwd: the caller's by default);
        it is ended when the session closes."""
        self._check_open()
        base = name or os.path.basename(argv[0])
        used = {p.name for p in self._procs + self._infra}
        name, n = base, 1
        while name in used:
            n += 1
            name = "%s-%d" % (base, n)
        p = Process(argv, self.child_env(env), cwd or os.getcwd(), self.log_dir, name)
        self._procs.append(p)
        return p

    def run(self, argv, env=None, cwd=None, timeout=30.0, check=False):
        """Runs a program to completion in the session's world; returns a CompletedProcess (text)."""
        self._check_open()
        return subprocess.run(argv, env=self.child_env(env), cwd=cwd or os.getcwd(), stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=timeout, check=check,
                              text=True)

    def start_shell(self, args=(), env=None, cwd=None, name="shell"):
        """Starts the shell executable named by ORMI_BIN with `args` (cwd: the session's HOME,
        as a desktop launcher would)."""
        return self.spawn([shell_binary()] + [str(a) for a in args], env=env, cwd=cwd or self.home, name=name)

    def service(self, cert=None, key=None, host="127.0.0.1", port=SERVICE_PORT, pages=True, verbose=False):
        """Starts the HTTPS stand-in service (with the build's fixture certificate by default)."""
        self._check_open()
        from service import Service  # tests/support/service, put on sys.path by the package
        if cert is None or key is None:
            tls = os.path.join(fixtures_dir(), "tls")
            cert = cert or os.path.join(tls, "cert.pem")
            key = key or os.path.join(tls, "key.pem")
        svc = Service(cert, key, host=host, port=port, pages=pages, verbose=verbose)
        svc.start()
        self._services.append(svc)
        return svc

    def record_command(self, name, exit_code=0, stdout=""):
        """Puts a program `name` first on the session's PATH that records each call
        (argv, cwd) and exits with exit_code. Returns a CommandLog to wait on."""
        self._check_open()
        log = os.path.join(self.log_dir, "calls-%s.jsonl" % name)
        script = os.path.join(self.bin_dir, name)
        with open(script, "w") as fh:
            fh.write("#!%s\n" % sys.executable)
            fh.write("import json, os, sys\n")
            fh.write("with open(%r, 'a') as f:\n" % log)
            fh.write("    f.write(json.dumps({'argv': sys.argv, 'cwd': os.getcwd()}) + '\\n')\n")
            if stdout:
                fh.write("sys.stdout.write(%r)\n" % stdout)
            fh.write("sys.exit(%d)\n" % exit_code)
        os.chmod(script, 0o755)
        return CommandLog(name, log)

    def start_notification_server(self, silent=False):
        """Serves org.freedesktop.Notifications on the session bus; returns a NotificationServer.
        A silent one never answers a Notify call."""
        from .desktop import NotificationServer
        self._check_open()
        return NotificationServer(self, silent=silent)

    def start_tray_watcher(self, host=True):
        """Serves org.kde.StatusNotifierWatcher on the session bus; returns a TrayWatcher.
        host=False: the watcher reports no registered tray host."""
        from .desktop import TrayWatcher
        self._check_open()
        return TrayWatcher(self, host=host)

    def _check_open(self):
        if self._closed:
            raise HarnessError("the session is closed")
        if not self._started:
            raise HarnessError("the session is not started (use `with Session() as s:` or s.start())")

    # ---- diagnostics -------------------------------------------------------------------------

    def screenshot(self, name="screen", window=None):
        """A PNG of the screen (or a window) in the session's log folder; returns its path."""
        return self.x.screenshot(os.path.join(self.log_dir, name + ".png"), window=window)

    def describe(self):
        lines = ["=== e2e session %s (%s) ===" % (self.id, self.dir),
                 "display=%s bus=%s wayland=%s" % (self.display, self.bus_address, self.wayland_display)]
        for p in self._infra + self._procs:
            lines.append(repr(p))
        for p in self._procs:
            lines.append(p.tail())
        for svc in self._services:
            reqs = svc.requests
            lines.append("--- service %s: %d requests, last: %s" % (svc.origin, len(reqs), reqs[-10:]))
            lines.append("--- reports: %s" % svc.reports[-10:])
        return "\n".join(lines)


class CommandLog:
    """The calls of a program recorded by Session.record_command."""

    def __init__(self, name, path):
        self.name = name
        self.path = path

    def calls(self):
        import json
        try:
            with open(self.path) as fh:
                return [json.loads(line) for line in fh if line.strip()]
        except FileNotFoundError:
            return []

    def wait_call(self, pred=None, timeout=10.0):
        """Waits for a call whose argv (a list, argv[0] the program) satisfies pred; returns the call dict."""
        def find():
            for call in self.calls():
                if pred is None or pred(call["argv"]):
                    return call
            return None
        return wait_until(find, timeout, message="a call of %s" % self.name)


def close_all_sessions():
    for s in list(_open_sessions):
        try:
            s.close()
        except Exception:
            pass


def _on_sigterm(signum, _frame):
    close_all_sessions()
    signal.signal(signum, signal.SIG_DFL)
    os.kill(os.getpid(), signum)


def install_cleanup_hooks():
    atexit.register(close_all_sessions)
    for sig in (signal.SIGTERM, signal.SIGHUP):
        if signal.getsignal(sig) == signal.SIG_DFL:
            signal.signal(sig, _on_sigterm)

