"""xdotool for input the tests send as a user would (focus, keys, pointer)."""

import subprocess

from .errors import HarnessError
from .util import require_program


class Xdo:
    def __init__(self, env):
        self.env = env
        self.exe = require_program("xdotool", "xdotool")

    def run(self, *args, timeout=10.0):
        argv = [self.exe] + [str(a) for a in args]
        try:
            r = subprocess.run(argv, env=self.env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, timeout=timeout)
        except subprocess.TimeoutExpired:
            raise TimeoutError("xdotool %s did not finish within %.0f s" % (" ".join(argv[1:]), timeout)) from None
        if r.returncode != 0:
            raise HarnessError("xdotool %s failed (%d): %s" % (" ".join(argv[1:]), r.returncode,
                                                               r.stderr.decode(errors="replace").strip()))
        return r.stdout.decode(errors="replace")

    @staticmethod
    def _wid(window):
        return window.id if hasattr(window, "id") else int(window)

    def focus(self, window):
        """Gives the window the input focus and waits until the server reports it."""
        self.run("windowfocus", "--sync", self._wid(window))

    def activate(self, window):
        """_NET_ACTIVE_WINDOW through the window manager; waits until it is active."""
        self.run("windowactivate", "--sync", self._wid(window))

    def key(self, *keys, delay_ms=30):
        """Presses keys (X keysym names such as "Tab", "Return", "ctrl+w") on the focused window."""
        self.run("key", "--delay", delay_ms, *keys)

    def type(self, text, delay_ms=20):
        self.run("type", "--delay", delay_ms, text)

    def press_button(self, window, tabs=1):
        """Focuses the window, moves the page's focus with `tabs` Tab presses and presses Return."""
        self.focus(window)
        self.key(*(["Tab"] * tabs + ["Return"]))

    def move(self, x, y, window=None):
        """Moves the pointer to (x, y), relative to the window when given, else to the screen."""
        if window is None:
            self.run("mousemove", "--sync", x, y)
        else:
            self.run("mousemove", "--sync", "--window", self._wid(window), x, y)

    def down(self, button=1):
        self.run("mousedown", button)

    def up(self, button=1):
        self.run("mouseup", button)

    def click(self, button=1, repeat=1, delay_ms=80):
        self.run("click", "--repeat", repeat, "--delay", delay_ms, button)

    def double_click(self, button=1):
        self.click(button, repeat=2)
