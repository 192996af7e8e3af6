"""The tray: its StatusNotifier item and menu as a tray host sees them, the
"Open ORMI" and "Quit ORMI" items, the icon file, clicks on the icon itself
(hosts that call Activate and ContextMenu and draw no menus), watchers that come
late or restart, and the shell without a host."""

import os
import stat
import unittest

from Xlib import X

import harness
from harness import SessionTestCase, wait_until
from harness.dbus import DBusCallError
from harness.png import decode_png

import service as service_module

ITEM = "org.kde.StatusNotifierItem"
ICON_PNG = os.path.join(harness.REPO_ROOT, "icons", "32x32.png")


class TrayCase(SessionTestCase):
    session_options = {"wm": True}

    def start(self, watcher=True, env=None):
        """Watcher (when asked) first, then the service and the shell; waits for the
        main window and, with a watcher, for the shell's tray item."""
        self.watcher = self.session.start_tray_watcher() if watcher else None
        self.service = self.session.service()
        self.shell = self.session.start_shell(env=env)
        self.main = self.session.x.wait_window(proc=self.shell, viewable=True, timeout=30)
        self.item = None
        if watcher:
            self.item = self.watcher.wait_item(timeout=30)
        return self.main

    def prop(self, name):
        return self.watcher.item_property(self.item, name)

    def icon_file(self):
        return os.path.join(self.prop("IconThemePath"), self.prop("IconName") + ".png")

    def wait_exit(self, timeout=20):
        return self.shell.wait(timeout=timeout)

    def popup_menus(self):
        """The shell's pop-up menus on screen: viewable override-redirect windows of its
        process with the popup-menu window type (what GTK makes of a menu popped up)."""
        x = self.session.x
        popup = x.atom("_NET_WM_WINDOW_TYPE_POPUP_MENU")
        found = []
        for child in x.root.query_tree().children:
            try:
                attrs = child.get_attributes()
                kind = child.get_full_property(x.atom("_NET_WM_WINDOW_TYPE"), X.AnyPropertyType)
                pid = child.get_full_property(x.atom("_NET_WM_PID"), X.AnyPropertyType)
            except Exception:  # gone meanwhile
                continue
            if (attrs.override_redirect and attrs.map_state == X.IsViewable and kind is not None
                    and popup in kind.value and pid is not None and pid.value[0] == self.shell.pid):
                found.append(child)
        return found


class TrayItem(TrayCase):
    def test_item_menu_and_icon_as_a_host_sees_them(self):
        self.start()
        self.assertEqual(self.prop("Id"), "main-tray")
        self.assertEqual(self.prop("Category"), "ApplicationStatus")
        self.assertEqual(self.prop("Status"), "Active")
        # The indicator protocol has no tooltip: the text is the item's title.
        self.assertEqual(self.prop("Title"), "ORMI")
        self.assertEqual(self.prop("IconAccessibleDesc"), "ORMI")
        # No title: nothing is written beside the icon.
        self.assertEqual(self.prop("XAyatanaLabel"), "")
        self.assertEqual(self.prop("ToolTip"), ("", [], "ORMI", ""))
        # A left click is the item's own (it brings the window back), not the menu's.
        self.assertFalse(self.prop("ItemIsMenu"))
        self.assertTrue(self.prop("Menu").startswith("/StatusNotifierItem/"))

        entries = wait_until(lambda: self.watcher.menu(self.item) or None, 10, message="the tray menu")
        self.assertEqual([e.get("label") for e in entries], ["Open ORMI", "Quit ORMI"])
        for e in entries:
            self.assertNotEqual(e.get("type"), "separator", e)
            self.assertTrue(e.get("enabled", True), e)
            self.assertTrue(e.get("visible", True), e)
            self.assertNotIn("shortcut", e)

        # The icon: the default window icon, pixel for pixel, in a private directory.
        path = self.icon_file()
        theme_dir = os.path.dirname(path)
        self.assertEqual(os.path.dirname(theme_dir), self.session.runtime_dir)
        self.assertEqual(stat.S_IMODE(os.stat(theme_dir).st_mode), 0o700)
        with open(path, "rb") as fh:
            width, height, rows = decode_png(fh.read())
        self.assertEqual((width, height), (32, 32))
        with open(ICON_PNG, "rb") as fh:
            self.assertEqual(rows, decode_png(fh.read())[2], "the tray icon's pixels differ from icons/32x32.png")
        # The same pixels on the bus, for hosts without the icon theme: ARGB, network byte order.
        argb = bytearray()
        for row in rows:
            for i in range(0, len(row), 4):
                argb += bytes((row[i + 3], row[i], row[i + 1], row[i + 2]))
        self.assertEqual([(w, h, bytes(p)) for w, h, p in self.prop("IconPixmap")], [(32, 32, bytes(argb))])


class OpenItem(TrayCase):
    def test_open_brings_back_a_closed_or_minimized_main_window(self):
        main = self.start()
        x = self.session.x

        def put_away_by_close():
            main.close()  # WM_DELETE_WINDOW, as the window manager's close button sends it
            x.wait(lambda: not main.viewable(), timeout=10, message="the main window to hide")

        def put_away_by_iconify():
            main.iconify()
            x.wait(lambda: main.hidden(), timeout=10, message="the main window to be minimized")

        for how, put_away in (("closed", put_away_by_close), ("minimized", put_away_by_iconify)):
            with self.subTest(how):
                put_away()
                self.assertTrue(self.shell.alive(), "the shell ended when its main window was put away")
                self.assertTrue(main.exists())
                self.watcher.click("Open ORMI", self.item)
                x.wait(lambda: main.shown(), timeout=10, message="the main window to be shown again")
                x.wait(lambda: main.focused(), timeout=10, message="the main window to get the focus")
        self.assertEqual(len(x.windows(pid=self.shell.pid)), 1, "Open ORMI made a window of its own")


class ClicksOnTheIcon(TrayCase):
    """Hosts that draw no menus (swaybar) call the item's own methods."""

    def put_away(self, main):
        main.close()
        self.session.x.wait(lambda: not main.viewable(), timeout=10, message="the main window to hide")

    def test_left_and_middle_clicks_bring_the_main_window_back(self):
        main = self.start()
        x = self.session.x
        for method in ("Activate", "SecondaryActivate"):
            with self.subTest(method):
                self.put_away(main)
                # Current KDE hands over an activation token first.
                self.watcher.call_item(self.item, "ProvideXdgActivationToken", "(s)", ("token-%s" % method,))
                self.watcher.call_item(self.item, method, "(ii)", (12, 700))
                x.wait(lambda: main.shown(), timeout=10, message="the main window to be shown again")
                x.wait(lambda: main.focused(), timeout=10, message="the main window to get the focus")
        self.assertEqual(len(x.windows(pid=self.shell.pid)), 1)

    def test_context_menu_pops_up_the_tray_menu_and_its_items_work(self):
        main = self.start()
        x = self.session.x
        self.put_away(main)
        # A flood of requests makes one menu, and a request while it is open replaces it.
        for _ in range(40):
            self.watcher.call_item(self.item, "ContextMenu", "(ii)", (10, 10))
        # One look at the screen gives both the count and the pop-up: while the flood's last
        # requests replace it, a second look may fall between two pop-ups.
        shown = []

        def one_popup():
            shown[:] = self.popup_menus()
            return len(shown) == 1
        x.wait(one_popup, timeout=10, message="the tray menu to pop up")
        first = shown[0].id
        self.watcher.call_item(self.item, "ContextMenu", "(ii)", (10, 10))
        x.wait(lambda: [w.id for w in self.popup_menus()] not in ([], [first]), timeout=10,
               message="a new pop-up in place of the first")
        self.assertEqual(len(self.popup_menus()), 1)

        # Bad calls from a host are refused and change nothing.
        bad = [("Activate", "(s)", ("x",), "org.freedesktop.DBus.Error.InvalidArgs"),
               ("ContextMenu", None, None, "org.freedesktop.DBus.Error.InvalidArgs"),
               ("Frobnicate", None, None, "org.freedesktop.DBus.Error.UnknownMethod")]
        for method, signature, args, error in bad:
            with self.subTest(method=method, signature=signature):
                with self.assertRaises(DBusCallError) as caught:
                    self.watcher.call_item(self.item, method, signature, args)
                self.assertEqual(caught.exception.name, error)
        self.watcher.call_item(self.item, "ProvideXdgActivationToken", "(s)", ("t" * 5000,))
        self.watcher.call_item(self.item, "Scroll", "(is)", (-3, "vertical"))
        self.assertTrue(self.shell.alive())

        # The pop-up holds the keyboard: its first item is "Open ORMI", its second "Quit ORMI".
        self.session.xdo.key("Down", "Return")
        x.wait(lambda: main.shown(), timeout=10, message="Open ORMI from the pop-up to show the window")
        x.wait(lambda: not self.popup_menus(), timeout=10, message="the pop-up to close")
        self.watcher.call_item(self.item, "ContextMenu", "(ii)", (10, 10))
        x.wait(lambda: len(self.popup_menus()) == 1, timeout=10, message="the tray menu to pop up again")
        self.session.xdo.key("Down", "Down", "Return")
        self.assertEqual(self.wait_exit(), 0)


class ContextMenuOnWayland(SessionTestCase):
    """A Wayland compositor maps no pop-up without a window of the application: the menu
    comes up as a window of its own."""
    session_options = {"x11": False, "wayland": True}

    def test_context_menu_shows_the_menu_in_a_window(self):
        watcher = self.session.start_tray_watcher()
        self.session.service()
        shell = self.session.start_shell(env={"ORMI_LOG": "debug"})
        item = watcher.wait_item(timeout=30)
        for _ in range(3):
            watcher.call_item(item, "ContextMenu", "(ii)", (1200, 10))
        shell.wait_output("tray `main-tray`: its menu is shown in a window of its own", timeout=20)
        self.assertTrue(shell.alive())
        watcher.click("Quit ORMI", item)
        self.assertEqual(shell.wait(timeout=20), 0)


class Watchers(TrayCase):
    def test_a_watcher_that_comes_late_or_restarts_gets_the_item(self):
        self.start(watcher=False)
        late = self.session.start_tray_watcher()
        item = late.wait_item(lambda i: i.get("watcher") == late.process.pid, timeout=20)
        self.assertEqual(late.item_property(item, "Id"), "main-tray")
        late.process.stop(5)
        self.session.bus.wait_name_gone("org.kde.StatusNotifierWatcher")
        again = self.session.start_tray_watcher()
        item = again.wait_item(lambda i: i.get("watcher") == again.process.pid, timeout=20)
        self.assertEqual([i["path"] for i in again.own_items()], [item["path"]])
        self.assertEqual([e.get("label") for e in again.menu(item)], ["Open ORMI", "Quit ORMI"])
        again.click("Quit ORMI", item)
        self.assertEqual(self.wait_exit(), 0)


class QuitItem(TrayCase):
    def test_quit_ends_the_shell_with_status_zero_and_removes_the_icon(self):
        self.start()
        path = self.icon_file()
        self.assertTrue(os.path.isfile(path))
        self.watcher.click("Quit ORMI", self.item)
        self.assertEqual(self.wait_exit(), 0)
        self.assertFalse(os.path.exists(os.path.dirname(path)), "the icon directory outlived the shell")

    def test_quit_with_an_auxiliary_window_open(self):
        # The first page the service hands out opens one auxiliary window; every
        # later one (the auxiliary window's own) is a plain page.
        opener = ("window.__shell.invoke('plugin:ormi-window|new_window', {}).then("
                  "function (r) { report({kind: 'new_window', ok: true}); },"
                  "function (e) { report({kind: 'new_window', ok: false, error: String(e)}); });")
        served = []

        def app_page(request):
            first = request.method == "GET" and not served
            if request.method == "GET":
                served.append(request.path)
            script = opener if first else "report({kind: 'plain'});"
            html = ("<!DOCTYPE html><html><head><meta charset='utf-8'><title>ORMI</title><script>%s</script>"
                    "</head><body><script>%s</script></body></html>" % (service_module.REPORT_SCRIPT, script))
            return 200, {"Content-Type": "text/html; charset=utf-8"}, html

        self.watcher = self.session.start_tray_watcher()
        self.service = self.session.service()
        self.service.route("/app", app_page)
        self.shell = self.session.start_shell()
        self.item = self.watcher.wait_item(timeout=30)
        outcome = self.service.wait_report({"kind": "new_window"}, timeout=30)
        self.assertTrue(outcome.get("ok"), "plugin:ormi-window|new_window failed: %s" % outcome.get("error"))
        self.session.x.wait_windows(2, pid=self.shell.pid, viewable=True, timeout=30)
        self.watcher.click("Quit ORMI", self.item)
        self.assertEqual(self.wait_exit(), 0)


# A start page (local content) that puts the three app-wide menu ids into a tray
# menu of its own, so that a tray host can activate them as it would any item.
HELP_TRAY_PAGE = """<!DOCTYPE html><html><body><script>
const send = (body) => fetch('%s/report', {method: 'POST', mode: 'no-cors', body: JSON.stringify(body)});
(async () => {
  const label = window.__shell.window.label;
  if (label !== 'main') {
    send({kind: 'window-loaded', label});
    return;
  }
  const menu = await window.__shell.invoke('plugin:menu|new', {items: [
    {id: 'new_window', text: 'New window'},
    {id: 'help_guide', text: 'Guide'},
    {id: 'help_contact', text: 'Contact support'},
  ]});
  await window.__shell.invoke('plugin:tray|new', {id: 'help-tray', tooltip: 'Help', menu: menu.rid});
  send({kind: 'tray-made'});
})().catch((e) => send({kind: 'page-error', error: String(e)}));
</script></body></html>""" % harness.SERVICE_ORIGIN


class AppWideMenuActions(TrayCase):
    def test_new_window_guide_and_contact_are_carried_out(self):
        opened = self.session.record_command("xdg-open")
        page = os.path.join(self.session.home, "start.html")
        with open(page, "w") as fh:
            fh.write(HELP_TRAY_PAGE)
        main = self.start(env={"ORMI_TEST_START_PAGE": page})
        made = self.service.wait_report(lambda r: r.get("kind") in ("tray-made", "page-error"), timeout=30)
        self.assertEqual(made["kind"], "tray-made", made)
        item = self.watcher.wait_item(lambda i: self.watcher.item_property(i, "Id") == "help-tray", timeout=30)
        wait_until(lambda: self.watcher.menu(item) or None, 10, message="the page tray's menu")
        support = os.environ.get("ORMI_SUPPORT_EMAIL", "support@solvar.dev")
        cases = [
            # (item, what reaches the desktop's launcher)
            ("Guide", harness.SERVICE_ORIGIN + "/docs"),
            ("Contact support", "mailto:%s?subject=ORMI%%20Support" % support),
        ]
        for n, (label, url) in enumerate(cases):
            with self.subTest(label):
                self.watcher.click(label, item)
                wait_until(lambda: len(opened.calls()) > n, timeout=10, message="the launcher called for " + label)
                self.assertEqual(opened.calls()[n]["argv"][1:], [url])
        self.assertEqual(len(self.session.x.windows(pid=self.shell.pid)), 1)
        # "New window": an auxiliary window on the start page, like main.
        self.watcher.click("New window", item)
        self.assertEqual(self.service.wait_report({"kind": "window-loaded"}, timeout=30)["label"], "aux-1")
        self.session.x.wait_windows(2, pid=self.shell.pid, viewable=True, timeout=30)
        self.assertEqual(len(opened.calls()), len(cases), "a menu action opened something more")
        self.assertTrue(main.exists() and self.shell.alive())


class WithoutHost(TrayCase):
    def test_the_shell_runs_without_a_status_notifier_watcher(self):
        main = self.start(watcher=False)
        # The tray was still made (its icon file exists); nothing shows it, and
        # a close request still only hides the main window.
        runtime = self.session.runtime_dir
        dirs = [d for d in os.listdir(runtime) if d.startswith("ormi-desktop-tray-")]
        self.assertEqual(len(dirs), 1, os.listdir(runtime))
        self.assertTrue(os.path.isfile(os.path.join(runtime, dirs[0], "ormi-desktop-main-tray.png")))
        main.close()
        self.session.x.wait(lambda: not main.viewable(), timeout=10, message="the main window to hide")
        self.assertTrue(self.shell.alive())
        self.assertNotIn("tray", self.shell.stderr().lower())


class NoTrayNotice(TrayCase):
    """Where no tray host shows the icon, hiding the main window tells the user once per run
    that ORMI keeps running: by a notification, else in the log."""

    def close_main(self, main, decision):
        since = len(self.shell.stderr())
        main.close()
        self.session.x.wait(lambda: not main.viewable(), timeout=10, message="the main window to hide")
        wait_until(lambda: decision in self.shell.stderr()[since:], timeout=10,
                   message="the shell to decide on the notice: %r" % decision)

    def test_the_notice_is_given_once_and_only_without_a_tray_host(self):
        told = "main window hidden: no tray host shows the icon; telling the user"
        debug = {"ORMI_LOG": "debug"}
        server = self.session.start_notification_server()
        # A host shows the icon: no notice.
        main = self.start(env=debug)
        self.close_main(main, "main window hidden: a tray host shows the icon")
        self.shell.stop(5)
        self.watcher.process.stop(5)
        self.session.bus.wait_name_gone("org.kde.StatusNotifierWatcher")

        # No watcher at all, then a watcher that reports no host: one notification each run.
        for watcher in (False, True):
            with self.subTest(watcher=watcher):
                tray = self.session.start_tray_watcher(host=False) if watcher else None
                since = len(server.notifications())
                self.shell = self.session.start_shell(env=debug)
                main = self.session.x.wait_window(proc=self.shell, viewable=True, timeout=30)
                if tray:
                    tray.wait_item(lambda i: i.get("watcher") == tray.process.pid, timeout=20)
                self.close_main(main, told)
                notice = server.wait_notification({"summary": "ORMI keeps running"}, since=since)
                self.assertEqual(notice["body"], "Its window is closed, not ORMI itself. "
                                                 "Open ORMI again to bring the window back.")
                self.assertEqual(notice["app_icon"], "ormi-desktop")
                # Opening ORMI again (a second launch) brings the window back; hiding it again says nothing.
                self.assertEqual(self.session.start_shell(name="again").wait(timeout=30), 0)
                self.session.x.wait(lambda: main.viewable(), timeout=10, message="the window to come back")
                self.close_main(main, "main window hidden: the user has been told that ORMI keeps running")
                self.assertEqual(len(server.notifications()), since + 1, server.notifications()[since:])
                self.shell.stop(5)
                if tray:
                    tray.process.stop(5)
                    self.session.bus.wait_name_gone("org.kde.StatusNotifierWatcher")

        # Neither a tray host nor a notification server: a warning in the log.
        server.process.stop(5)
        self.session.bus.wait_name_gone("org.freedesktop.Notifications")
        self.shell = self.session.start_shell(env=debug)
        main = self.session.x.wait_window(proc=self.shell, viewable=True, timeout=30)
        self.close_main(main, told)
        self.shell.wait_output("[warning] ORMI keeps running: Its window is closed, not ORMI itself.", timeout=20)


class SetupFailure(TrayCase):
    def test_a_tray_that_cannot_be_made_stops_start_up(self):
        # Neither the runtime directory nor the temporary directory can take the
        # icon directory: the setup step fails with the tray's error.
        blocker = os.path.join(self.session.dir, "not-a-directory")
        with open(blocker, "w") as fh:
            fh.write("x")
        self.service = self.session.service()
        self.shell = self.session.start_shell(env={"XDG_RUNTIME_DIR": blocker, "TMPDIR": blocker + "/tmp"})
        status = self.wait_exit(timeout=30)
        self.assertNotEqual(status, 0)
        self.assertIn("Failed to setup app: cannot create the tray icon directory in %s/tmp" % blocker,
                      self.shell.stderr())


if __name__ == "__main__":
    harness.main()
