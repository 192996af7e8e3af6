"""How the desktop recognises the shell's windows: every window, main and
auxiliary, carries the application's default window icon and the class of the
application identifier, the name of its desktop entry."""

import os
import struct
import unittest

from agent import Agents
from harness import SessionTestCase, wait_until

IDENTIFIER = "dev.solvar.ormi"
ICON_SIZE = 32


def default_icon_argb():
    """The default window icon as _NET_WM_ICON carries it: one ARGB cardinal per pixel."""
    path = os.path.join(os.environ["ORMI_BUILD_DIR"], "generated", "config", "default_icon.rgba")
    with open(path, "rb") as fh:
        rgba = fh.read()
    assert len(rgba) == ICON_SIZE * ICON_SIZE * 4
    return [(a << 24) | (r << 16) | (g << 8) | b for r, g, b, a in struct.iter_unpack("4B", rgba)]


def icons_of(window):
    """The (width, height, pixels) images of a window's _NET_WM_ICON."""
    prop = window._prop("_NET_WM_ICON")
    if prop is None:
        return []
    data, images = list(prop.value), []
    while len(data) >= 2:
        w, h = data[0], data[1]
        images.append((w, h, data[2:2 + w * h]))
        data = data[2 + w * h:]
    return images


class WindowIdentity(SessionTestCase):
    session_options = {"wm": True}

    def test_main_and_aux_windows_carry_the_icon_and_the_class(self):
        svc = self.session.service()
        agents = Agents(svc)
        shell = self.session.start_shell()
        main = self.session.x.wait_window(pid=shell.pid, name="ORMI", wm_class=IDENTIFIER, timeout=30)
        agents.wait_ready("main")
        agents.run("main", "return await __shell.invoke('plugin:ormi-window|new_window')")
        agents.wait_ready("aux-1")
        # The tray's stand-in window (no StatusNotifier host here) has a class of its own.
        windows = lambda: self.session.x.windows(pid=shell.pid, name="ORMI", wm_class=IDENTIFIER)
        wait_until(lambda: len(windows()) == 2, timeout=10, message="an aux window")
        expected = default_icon_argb()
        for window in windows():
            self.assertEqual(window.wm_class(), (IDENTIFIER, IDENTIFIER))
            images = {(w, h): pixels for w, h, pixels in icons_of(window)}
            self.assertIn((ICON_SIZE, ICON_SIZE), images, "the default window icon's own size")
            self.assertEqual(images[(ICON_SIZE, ICON_SIZE)], expected)
        self.assertIn(main, windows())


class WaylandAppId(SessionTestCase):
    session_options = {"x11": False, "wayland": True}

    def test_windows_carry_the_identifier_as_app_id(self):
        # The client's side of the protocol, as libwayland logs it.
        shell = self.session.start_shell(env={"WAYLAND_DEBUG": "client"})
        shell.wait_output('set_app_id("%s")' % IDENTIFIER, timeout=60)


if __name__ == "__main__":
    unittest.main()
