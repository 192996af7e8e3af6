"""The platform's command groups for local content (path, image, menu, tray,
webview, the window's monitor queries, app listeners) as the built-in start
page reaches them, with their argument errors and rejections; and the log
service's page script, whose calls every page is refused."""

import json
import os
import shutil
import unittest

import harness
from harness import SessionTestCase, wait_until

ORIGIN = harness.SERVICE_ORIGIN
ICON_PNG = os.path.join(harness.REPO_ROOT, "icons", "32x32.png")

# call(name, cmd, args) records {ok, value|error} under `name`; `value(name)` reads a result back.
PRELUDE = """
const results = {};
async function call(name, cmd, args) {
  try {
    results[name] = {ok: true, value: await window.__shell.invoke(cmd, args)};
  } catch (e) {
    results[name] = {ok: false, error: e};
  }
  return results[name].value;
}
function send(kind, body) {
  return fetch('%s/report', {method: 'POST', mode: 'no-cors', body: JSON.stringify(Object.assign({kind}, body))});
}
""" % ORIGIN


def local_page(body):
    return ("<!DOCTYPE html><html><body><script>%s\n(async () => {\n%s\n})().catch((e) => "
            "send('page-error', {error: String(e)}));</script></body></html>" % (PRELUDE, body))


def missing(key, command):
    return "invalid args `%s` for command `%s`: command %s missing required key %s" % (key, command, command, key)


def invalid(key, command):
    return "invalid args `%s` for command `%s`: " % (key, command)


class LocalCommands(SessionTestCase):
    session_options = {"wm": True}

    def start_local(self, body, watcher=False):
        self.watcher = self.session.start_tray_watcher() if watcher else None
        self.svc = self.session.service()
        path = os.path.join(self.session.home, "start.html")
        with open(path, "w") as fh:
            fh.write(local_page(body))
        self.shell = self.session.start_shell(env={"ORMI_TEST_START_PAGE": path})
        return self.svc

    def results(self, kind="results", timeout=60):
        report = self.svc.wait_report(lambda r: r.get("kind") in (kind, "page-error"), timeout=timeout)
        self.assertNotEqual(report["kind"], "page-error", report)
        return report["results"]

    def assertRejected(self, result, text, prefix=False):
        self.assertFalse(result["ok"], result)
        if prefix:
            self.assertTrue(result["error"].startswith(text), result["error"])
        else:
            self.assertEqual(result["error"], text)

    def test_path_group(self):
        self.start_local("""
            await call('home', 'plugin:path|resolve_directory', {directory: 'home'});
            await call('appData', 'plugin:path|resolve_directory', {directory: 'appData'});
            await call('inside', 'plugin:path|resolve_directory', {directory: 'appConfig', path: 'a/../b.json'});
            await call('outside', 'plugin:path|resolve_directory', {directory: 'home', path: '../etc/passwd'});
            await call('absolute', 'plugin:path|resolve_directory', {directory: 'home', path: '/etc/passwd'});
            await call('unknown', 'plugin:path|resolve_directory', {directory: 'nowhere'});
            await call('no-directory', 'plugin:path|resolve_directory', {});
            await call('join', 'plugin:path|join', {paths: ['/a', 'b', '../c', 'd.txt']});
            await call('join-mistyped', 'plugin:path|join', {paths: ['a', 5]});
            await call('normalize', 'plugin:path|normalize', {path: '/x//y/./z/..'});
            await call('resolve', 'plugin:path|resolve', {paths: ['/r', 's', '/t', 'u']});
            await call('dirname', 'plugin:path|dirname', {path: '/a/b/c.txt'});
            await call('basename', 'plugin:path|basename', {path: '/a/b/c.txt', ext: '.txt'});
            await call('extname', 'plugin:path|extname', {path: 'archive.tar.gz'});
            await call('is_absolute', 'plugin:path|is_absolute', {path: 'rel/x'});
            await call('no-path', 'plugin:path|basename', {});
            await call('long', 'plugin:path|normalize', {path: 'x'.repeat(5000)});
            send('results', {results});
        """)
        r = self.results()
        home = self.session.home
        data = self.session.env.get("XDG_DATA_HOME", os.path.join(home, ".local", "share"))
        config = self.session.env.get("XDG_CONFIG_HOME", os.path.join(home, ".config"))
        self.assertEqual(r["home"], {"ok": True, "value": home})
        self.assertEqual(r["appData"], {"ok": True, "value": os.path.join(data, "dev.solvar.ormi")})
        self.assertEqual(r["inside"], {"ok": True, "value": os.path.join(config, "dev.solvar.ormi", "b.json")})
        self.assertRejected(r["outside"], "path `../etc/passwd` leads outside its directory")
        self.assertRejected(r["absolute"], "path `/etc/passwd` is not relative")
        self.assertRejected(r["unknown"], invalid("directory", "resolve_directory") + "unknown directory `nowhere`")
        self.assertRejected(r["no-directory"], missing("directory", "resolve_directory"))
        self.assertEqual(r["join"]["value"], "/a/c/d.txt")
        self.assertRejected(r["join-mistyped"], invalid("paths", "join"), prefix=True)
        self.assertEqual(r["normalize"]["value"], "/x/y")
        self.assertEqual(r["resolve"]["value"], "/t/u")
        self.assertEqual(r["dirname"]["value"], "/a/b")
        self.assertEqual(r["basename"]["value"], "c")
        self.assertEqual(r["extname"]["value"], ".gz")
        self.assertEqual(r["is_absolute"]["value"], False)
        self.assertRejected(r["no-path"], missing("path", "basename"))
        self.assertRejected(r["long"], invalid("path", "normalize") + "longer than 4096 bytes")
        self.assertTrue(self.shell.alive())

    def test_image_window_webview_and_app_groups(self):
        icon = os.path.join(self.session.home, "icon.png")
        shutil.copy(ICON_PNG, icon)
        with open(ICON_PNG, "rb") as fh:
            png = list(fh.read())
        self.start_local("""
            const small = await call('new', 'plugin:image|new', {rgba: [1, 2, 3, 4, 5, 6, 7, 8], width: 2, height: 1});
            await call('size', 'plugin:image|size', {rid: small});
            await call('rgba', 'plugin:image|rgba', {rid: small});
            await call('mismatch', 'plugin:image|new', {rgba: [1, 2, 3], width: 2, height: 1});
            await call('huge', 'plugin:image|new', {rgba: [], width: 5000, height: 5000});
            await call('not-bytes', 'plugin:image|new', {rgba: [256], width: 1, height: 1});
            await call('no-width', 'plugin:image|new', {rgba: [1, 2, 3, 4]});
            const decoded = await call('from_bytes', 'plugin:image|from_bytes', {bytes: %s});
            await call('decoded-size', 'plugin:image|size', {rid: decoded});
            await call('not-png', 'plugin:image|from_bytes', {bytes: [1, 2, 3]});
            const file = await call('from_path', 'plugin:image|from_path', {path: %s});
            await call('file-size', 'plugin:image|size', {rid: file});
            await call('outside', 'plugin:image|from_path', {path: '/etc/passwd'});
            await call('device', 'plugin:image|from_path', {path: '/dev/zero'});
            await call('updater-close', 'plugin:updater|close', {rid: small});
            await call('size-after-updater-close', 'plugin:image|size', {rid: small});
            await call('closed', 'plugin:resources|close', {rid: small});
            await call('after-close', 'plugin:image|size', {rid: small});
            await call('no-rid', 'plugin:image|size', {});

            await call('current_monitor', 'plugin:window|current_monitor', {});
            await call('primary_monitor', 'plugin:window|primary_monitor', {});
            await call('available_monitors', 'plugin:window|available_monitors', {});
            await call('monitor_from_point', 'plugin:window|monitor_from_point', {x: 10, y: 20});
            await call('no_monitor_there', 'plugin:window|monitor_from_point', {x: -50000, y: 0});
            await call('point-mistyped', 'plugin:window|monitor_from_point', {x: 'left', y: 0});
            await call('cursor_position', 'plugin:window|cursor_position', {});
            await call('activity_name', 'plugin:window|activity_name', {});
            await call('scene_identifier', 'plugin:window|scene_identifier', {});
            await call('no-window', 'plugin:window|current_monitor', {label: 'nope'});

            await call('get_all_webviews', 'plugin:webview|get_all_webviews', {});
            await call('webview_size', 'plugin:webview|webview_size', {});
            await call('webview_position', 'plugin:webview|webview_position', {});
            await call('no-webview', 'plugin:webview|webview_size', {label: 'nope'});

            const heard = [];
            const handler = window.__shell.callback((m) => heard.push(m));
            const id = await call('register_listener', 'plugin:app|register_listener', {event: 'ping', handler});
            await window.__shell.event.emit('app://ping', {n: 1});
            await new Promise((ok) => { const t = setInterval(() => { if (heard.length) { clearInterval(t); ok(); } }, 20); });
            await call('remove_listener', 'plugin:app|remove_listener', {event: 'ping', id});
            await call('listener-no-handler', 'plugin:app|register_listener', {event: 'ping'});
            await call('listener-bad-event', 'plugin:app|register_listener', {event: 'a b', handler});
            results.heard = heard;
            send('results', {results});
        """ % (json.dumps(png), json.dumps(icon)))
        r = self.results()
        self.assertEqual(r["size"]["value"], {"width": 2, "height": 1})
        self.assertEqual(r["rgba"]["value"], [1, 2, 3, 4, 5, 6, 7, 8])
        self.assertRejected(r["mismatch"], "image of 2x1 needs 8 RGBA bytes, not 3")
        self.assertRejected(r["huge"], "image of 5000x5000 pixels is larger than 4 MiB")
        self.assertRejected(r["not-bytes"], invalid("rgba", "new") + "expected an array of bytes")
        self.assertRejected(r["no-width"], missing("width", "new"))
        self.assertEqual(r["decoded-size"]["value"], {"width": 32, "height": 32})
        self.assertRejected(r["not-png"], "image data is not a PNG image")
        self.assertEqual(r["file-size"]["value"], {"width": 32, "height": 32})
        self.assertRejected(r["outside"], "image path `/etc/passwd` is outside the directories images are read from")
        self.assertRejected(r["device"], "image path `/dev/zero` is outside the directories images are read from")
        # The updater's close releases only what the updater made.
        self.assertRejected(r["updater-close"], "resource id %d has the wrong type" % r["new"]["value"])
        self.assertEqual(r["size-after-updater-close"]["value"], {"width": 2, "height": 1})
        self.assertEqual(r["closed"], {"ok": True, "value": None})
        self.assertRejected(r["after-close"], "resource id %d is invalid" % r["new"]["value"])
        self.assertRejected(r["no-rid"], missing("rid", "size"))

        screen = {"position": {"x": 0, "y": 0}, "size": {"width": 1920, "height": 1080}}
        monitor = r["current_monitor"]["value"]
        self.assertEqual({k: monitor[k] for k in ("position", "size")}, screen)
        self.assertEqual(monitor["scaleFactor"], 1)
        self.assertEqual(r["primary_monitor"]["value"], monitor)
        self.assertEqual(r["available_monitors"]["value"], [monitor])
        self.assertEqual(r["monitor_from_point"]["value"], monitor)
        self.assertEqual(r["no_monitor_there"], {"ok": True, "value": None})
        self.assertRejected(r["point-mistyped"], invalid("x", "monitor_from_point"), prefix=True)
        self.assertEqual(sorted(r["cursor_position"]["value"]), ["x", "y"])
        self.assertRejected(r["activity_name"], "activity_name is not supported on this platform")
        self.assertRejected(r["scene_identifier"], "scene_identifier is not supported on this platform")
        self.assertRejected(r["no-window"], "window not found")

        self.assertEqual(r["get_all_webviews"]["value"], [{"label": "main", "windowLabel": "main"}])
        self.assertEqual(r["webview_size"]["value"], {"width": 1280, "height": 820})
        self.assertEqual(r["webview_position"]["value"], {"x": 0, "y": 0})
        self.assertRejected(r["no-webview"], "webview not found")

        self.assertTrue(r["register_listener"]["ok"], r["register_listener"])
        self.assertEqual([m["payload"] for m in r["heard"]], [{"n": 1}])
        self.assertEqual(r["remove_listener"], {"ok": True, "value": None})
        self.assertRejected(r["listener-no-handler"], missing("handler", "register_listener"))
        self.assertRejected(r["listener-bad-event"], invalid("event", "register_listener"), prefix=True)
        self.assertTrue(self.shell.alive())

    def test_menu_group(self):
        self.start_local("""
            const icon = await window.__shell.invoke('plugin:image|new', {rgba: new Array(16).fill(255), width: 2, height: 2});
            const menu = await call('new', 'plugin:menu|new', {id: 'root', items: [
              {id: 'a', text: 'A', accelerator: '<Control>a'},
              {kind: 'check', id: 'c', text: 'C', checked: true},
              {kind: 'separator'},
              {kind: 'submenu', id: 'sub', text: 'Sub', items: [{id: 'deep', text: 'Deep'}]},
            ]});
            const m = menu.rid;
            const items = await call('items', 'plugin:menu|items', {rid: m});
            const [a, c, sep, sub] = items.map((i) => i.rid);
            await call('get', 'plugin:menu|get', {rid: m, id: 'deep'});
            await call('get-none', 'plugin:menu|get', {rid: m, id: 'nope'});
            await call('set_text', 'plugin:menu|set_text', {rid: a, text: 'A2'});
            await call('text', 'plugin:menu|text', {rid: a});
            await call('set_enabled', 'plugin:menu|set_enabled', {rid: a, enabled: false});
            await call('is_enabled', 'plugin:menu|is_enabled', {rid: a});
            await call('set_checked', 'plugin:menu|set_checked', {rid: c, checked: false});
            await call('is_checked', 'plugin:menu|is_checked', {rid: c});
            await call('is_checked-plain', 'plugin:menu|is_checked', {rid: a});
            await call('set_accelerator', 'plugin:menu|set_accelerator', {rid: a, accelerator: '<Shift>F1'});
            await call('bad-accelerator', 'plugin:menu|set_accelerator', {rid: a, accelerator: '<Nope>'});
            await call('set_icon', 'plugin:menu|set_icon', {rid: a, icon});
            await call('set_icon-none', 'plugin:menu|set_icon', {rid: a, icon: 424242});
            const made = await call('new-item', 'plugin:menu|new', {kind: 'item', id: 'late', text: 'Late'});
            await call('append', 'plugin:menu|append', {rid: m, items: [made.rid, {id: 'inline', text: 'Inline'}]});
            await call('prepend', 'plugin:menu|prepend', {rid: m, items: [{kind: 'predefined', action: 'copy'}]});
            await call('insert', 'plugin:menu|insert', {rid: m, items: [{id: 'third', text: 'Third'}], position: 2});
            await call('insert-far', 'plugin:menu|insert', {rid: m, items: [], position: 99});
            await call('remove', 'plugin:menu|remove', {rid: m, item: sep});
            await call('remove-absent', 'plugin:menu|remove', {rid: m, item: sep});
            await call('remove_at', 'plugin:menu|remove_at', {rid: m, position: 0});
            await call('remove_at-far', 'plugin:menu|remove_at', {rid: m, position: 99});
            await call('after', 'plugin:menu|items', {rid: m});
            await call('loop', 'plugin:menu|append', {rid: sub, items: [sub]});
            await call('menu-as-item', 'plugin:menu|append', {rid: sub, items: [m]});
            await call('into-item', 'plugin:menu|append', {rid: a, items: []});
            await call('bad-kind', 'plugin:menu|new', {kind: 'window'});
            await call('bad-inline', 'plugin:menu|append', {rid: m, items: [{text: 5}]});
            await call('bad-action', 'plugin:menu|new', {kind: 'predefined', action: 'format_disk'});
            await call('no-menu', 'plugin:menu|items', {rid: 99999});
            await call('no-items', 'plugin:menu|append', {rid: m});
            await call('help-menu', 'plugin:menu|set_as_help_menu_for_nsapp', {rid: m});
            await call('windows-menu', 'plugin:menu|set_as_windows_menu_for_nsapp', {rid: m});
            const before = await window.__shell.invoke('plugin:webview|webview_position', {});
            const standard = await call('create_default', 'plugin:menu|create_default', {});
            await call('default-items', 'plugin:menu|items', {rid: standard.rid});
            await call('set_as_window_menu', 'plugin:menu|set_as_window_menu', {rid: m});
            await call('set_as_app_menu', 'plugin:menu|set_as_app_menu', {rid: standard.rid});
            results.before = before;
            // The menu bar takes its place once the toolkit has laid the window out again:
            // wait for that (at most 10 s), then read where the page now starts.
            const until = Date.now() + 10000;
            do {
              results.moved = await window.__shell.invoke('plugin:webview|webview_position', {});
              if (results.moved.y > 0) break;
              await new Promise((ok) => setTimeout(ok, 20));
            } while (Date.now() < until);
            await call('popup', 'plugin:menu|popup', {rid: m, at: {x: 20, y: 30}});
            await call('popup-elsewhere', 'plugin:menu|popup', {rid: m, window: 'nope'});
            send('results', {results});
        """)
        r = self.results()
        self.assertEqual(r["new"]["value"]["id"], "root")
        items = r["items"]["value"]
        self.assertEqual([(i["id"], i["kind"], i["text"]) for i in items],
                         [("a", "item", "A"), ("c", "check", "C"), (str(items[2]["rid"]), "separator", ""),
                          ("sub", "submenu", "Sub")])
        self.assertEqual(items[0]["accelerator"], "<Control>a")
        self.assertTrue(items[1]["checked"])
        self.assertEqual({k: r["get"]["value"][k] for k in ("id", "text", "kind")},
                         {"id": "deep", "text": "Deep", "kind": "item"})
        self.assertEqual(r["get-none"], {"ok": True, "value": None})
        self.assertEqual(r["text"]["value"], "A2")
        self.assertEqual(r["is_enabled"]["value"], False)
        self.assertEqual(r["is_checked"]["value"], False)
        self.assertRejected(r["is_checked-plain"], "menu item %d is not a check item" % items[0]["rid"])
        self.assertEqual(r["set_accelerator"], {"ok": True, "value": None})
        self.assertRejected(r["bad-accelerator"], invalid("accelerator", "set_accelerator") +
                            "invalid accelerator `<Nope>`")
        self.assertEqual(r["set_icon"], {"ok": True, "value": None})
        self.assertRejected(r["set_icon-none"], "resource id 424242 is invalid")
        for name in ("append", "prepend", "insert", "remove"):
            self.assertEqual(r[name], {"ok": True, "value": None}, name)
        self.assertRejected(r["insert-far"], invalid("position", "insert") + "not between 0 and 8")
        self.assertRejected(r["remove-absent"], "menu item %d is not in menu %d" % (items[2]["rid"], r["new"]["value"]["rid"]))
        self.assertEqual(r["remove_at"]["value"]["kind"], "predefined")
        self.assertEqual(r["remove_at"]["value"]["text"], "Copy")
        self.assertRejected(r["remove_at-far"], invalid("position", "remove_at") + "menu %d has 6 items"
                            % r["new"]["value"]["rid"])
        self.assertEqual([i["id"] for i in r["after"]["value"]], ["a", "third", "c", "sub", "late", "inline"])
        self.assertRejected(r["loop"], "menu item %d contains this menu" % items[3]["rid"])
        self.assertRejected(r["menu-as-item"], invalid("items", "append") + "item 0: a menu cannot be an item; use a submenu")
        self.assertRejected(r["into-item"], "menu item %d is not a menu or submenu" % items[0]["rid"])
        self.assertRejected(r["bad-kind"], invalid("kind", "new") + "unknown kind `window`")
        self.assertRejected(r["bad-inline"], invalid("items", "append") + "item 0: key `text`: ", prefix=True)
        self.assertRejected(r["bad-action"], invalid("action", "new") + "unknown action `format_disk`")
        self.assertRejected(r["no-menu"], "menu 99999 does not exist")
        self.assertRejected(r["no-items"], missing("items", "append"))
        self.assertRejected(r["help-menu"], "set_as_help_menu_for_nsapp is not supported on this platform")
        self.assertRejected(r["windows-menu"], "set_as_windows_menu_for_nsapp is not supported on this platform")
        self.assertEqual([i["text"] for i in r["default-items"]["value"]], ["ORMI", "Edit", "View", "Window"])
        self.assertEqual(r["set_as_window_menu"], {"ok": True, "value": None})
        self.assertEqual(r["set_as_app_menu"], {"ok": True, "value": None})
        # The menu bar sits above the page.
        self.assertEqual(r["before"], {"x": 0, "y": 0})
        self.assertEqual(r["moved"]["x"], 0)
        self.assertGreater(r["moved"]["y"], 0)
        self.assertEqual(r["popup"], {"ok": True, "value": None})
        self.assertRejected(r["popup-elsewhere"], "window not found")
        self.assertTrue(self.shell.alive())

    def test_tray_group_and_menu_events(self):
        runtime = self.session.runtime_dir
        self.start_local("""
            const menu = await window.__shell.invoke('plugin:menu|new', {items: [{id: 'page-item', text: 'Page item'}]});
            const icon = await window.__shell.invoke('plugin:image|new', {rgba: new Array(16).fill(200), width: 2, height: 2});
            const tray = await call('new', 'plugin:tray|new', {id: 'page-tray', tooltip: 'Page tray', icon, menu: menu.rid});
            await call('again', 'plugin:tray|new', {id: 'page-tray'});
            await call('shell-id', 'plugin:tray|new', {id: 'main-tray'});
            await call('bad-id', 'plugin:tray|new', {id: '../x'});
            await call('get_by_id', 'plugin:tray|get_by_id', {id: 'page-tray'});
            await call('get_by_id-none', 'plugin:tray|get_by_id', {id: 'nope'});
            await call('set_title', 'plugin:tray|set_title', {rid: tray.rid, title: 'Label'});
            await call('set_tooltip', 'plugin:tray|set_tooltip', {rid: tray.rid, tooltip: 'Tip'});
            await call('set_icon', 'plugin:tray|set_icon', {rid: tray.rid, icon});
            await call('set_icon_with_as_template', 'plugin:tray|set_icon_with_as_template', {rid: tray.rid, icon, asTemplate: true});
            await call('set_icon_as_template', 'plugin:tray|set_icon_as_template', {rid: tray.rid, asTemplate: true});
            await call('set_show_menu_on_left_click', 'plugin:tray|set_show_menu_on_left_click', {rid: tray.rid, onLeft: false});
            await call('temp-outside', 'plugin:tray|set_temp_dir_path', {rid: tray.rid, path: '/etc'});
            await call('temp', 'plugin:tray|set_temp_dir_path', {rid: tray.rid, path: %s});
            await call('visible-mistyped', 'plugin:tray|set_visible', {rid: tray.rid, visible: 'yes'});
            await call('no-tray', 'plugin:tray|set_title', {rid: 777777, title: 'x'});
            await call('remove-none', 'plugin:tray|remove_by_id', {id: 'nope'});
            const gone = await window.__shell.invoke('plugin:tray|new', {id: 'short-lived'});
            await call('remove_by_id', 'plugin:tray|remove_by_id', {id: 'short-lived'});
            await call('removed', 'plugin:tray|set_title', {rid: gone.rid, title: 'x'});
            await window.__shell.event.listen('menu://activated', (e) => send('menu-event', {payload: e.payload}));
            send('results', {results});
        """ % json.dumps(runtime), watcher=True)
        r = self.results()
        self.assertEqual(r["new"]["value"]["id"], "page-tray")
        self.assertRejected(r["again"], "a tray with id `page-tray` already exists")
        self.assertRejected(r["shell-id"], "a tray with id `main-tray` already exists")
        self.assertRejected(r["bad-id"], "invalid tray id `../x`")
        self.assertEqual(r["get_by_id"]["value"], r["new"]["value"]["rid"])
        self.assertEqual(r["get_by_id-none"], {"ok": True, "value": None})
        for name in ("set_title", "set_tooltip", "set_icon", "set_icon_with_as_template", "set_icon_as_template",
                     "set_show_menu_on_left_click", "temp", "remove_by_id"):
            self.assertEqual(r[name], {"ok": True, "value": None}, name)
        self.assertRejected(r["temp-outside"], "tray icon directory `/etc` is ", prefix=True)
        self.assertRejected(r["visible-mistyped"], invalid("visible", "set_visible"), prefix=True)
        self.assertRejected(r["no-tray"], "tray 777777 does not exist")
        self.assertRejected(r["remove-none"], "no tray with id `nope`")
        self.assertFalse(r["removed"]["ok"])
        self.assertRegex(r["removed"]["error"], r"^tray \d+ does not exist$")

        item = self.watcher.wait_item(lambda i: self.watcher.item_property(i, "Id") == "page-tray", timeout=30)
        self.assertEqual(self.watcher.item_property(item, "Title"), "Tip")
        self.assertEqual(self.watcher.item_property(item, "XAyatanaLabel"), "Label")
        icon_dir = self.watcher.item_property(item, "IconThemePath")
        self.assertEqual(os.path.dirname(icon_dir), runtime)
        self.assertEqual(os.listdir(icon_dir), [self.watcher.item_property(item, "IconName") + ".png"])
        entries = wait_until(lambda: self.watcher.menu(item) or None, 10, message="the page tray's menu")
        self.assertEqual([e.get("label") for e in entries], ["Page item"])
        self.watcher.click("Page item", item)
        event = self.svc.wait_report({"kind": "menu-event"}, timeout=20)
        self.assertEqual(event["payload"], {"id": "page-item"})
        self.assertTrue(self.shell.alive())
        # At exit the page's tray leaves with its icon directory.
        shell_item = self.watcher.wait_item(lambda i: self.watcher.item_property(i, "Id") == "main-tray", timeout=30)
        self.watcher.click("Quit ORMI", shell_item)
        self.assertEqual(self.shell.wait(timeout=20), 0)
        self.assertFalse(os.path.exists(icon_dir))

    def test_log_script_is_present_and_refused(self):
        script = """
            const log = window.__shell && window.__shell.services.log;
            const levels = log ? ['trace', 'debug', 'info', 'warn', 'error'].filter((l) => typeof log[l] === 'function') : [];
            let refusal = null;
            try { await log.info('hello'); } catch (e) { refusal = e; }
            send('log', {levels, refusal});
        """
        self.start_local(script)
        local = self.svc.wait_report({"kind": "log"}, timeout=30)
        self.assertEqual(local["levels"], ["trace", "debug", "info", "warn", "error"])
        self.assertEqual(local["refusal"], "Command plugin:log|log not allowed by ACL")


class ServicePages(SessionTestCase):
    def test_service_pages_get_the_log_script_but_no_local_commands(self):
        svc = self.session.service()
        svc.page("/app", PRELUDE + """
            (async () => {
              await call('log', 'plugin:log|log', {level: 3, message: 'x'});
              await call('menu', 'plugin:menu|new', {});
              await call('path', 'plugin:path|resolve_directory', {directory: 'home'});
              await call('tray', 'plugin:tray|new', {});
              results.script = typeof window.__shell.services.log.warn;
              send('results', {results});
            })();
        """)
        self.session.start_shell()
        r = svc.wait_report({"kind": "results"}, timeout=30)["results"]
        self.assertEqual(r["script"], "function")
        for name, identifier in (("log", "plugin:log|log"), ("menu", "plugin:menu|new"),
                                 ("path", "plugin:path|resolve_directory"), ("tray", "plugin:tray|new")):
            self.assertEqual(r[name], {"ok": False, "error": "Command %s not allowed by ACL" % identifier})


if __name__ == "__main__":
    unittest.main()
