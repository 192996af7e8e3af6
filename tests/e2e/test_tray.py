"""The tray: its StatusNotifier item and menu as a tray host sees them, the
"Open ORMI" and "Quit ORMI" items, the icon file, and the shell without a host."""

import os
import stat
import unittest

import harness
from harness import SessionTestCase, wait_until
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
