"""Update requests go through a proxy: the page's `proxy` for the check and
for the download it leads to, and otherwise the desktop's (GIO's proxy
resolver, the one the web views use; here GNOME's proxy settings). A small
CONNECT proxy records what passes, and the service sees the requests arrive
through its tunnels."""

import json
import os

import harness
import releases
from agent import Agents
from connect_proxy import ConnectProxy
from harness import SessionTestCase

CHECK = "const u = await __shell.services.updater.check(%s); window.u = u; return u && u.version"
DOWNLOAD = "await window.u.download(() => {}); return null"
FILE = "/files/release.bin"


class UpdateProxy(SessionTestCase):
    def start(self, env=None):
        self.svc = self.session.service()
        self.agents = Agents(self.svc)
        data = os.urandom(20000)
        path = releases.write(self.session.home, "release.bin", data)
        signature = releases.sign(path, trusted_comment="ORMI 0.3.0 linux-x86_64-appimage 2026-12-01T10:00:00Z")
        self.svc.route(FILE, data, content_type="application/octet-stream")
        self.svc.route(releases.ENDPOINT, json.dumps(releases.manifest("0.3.0", self.svc.url(FILE), signature)),
                       content_type="application/json", prefix=True)
        appimage = releases.write(self.session.home, "ORMI.AppImage", b"old", 0o755)
        self.shell = self.session.start_shell(env=dict(env or {}, APPIMAGE=appimage))
        self.agents.wait_ready("main", timeout=60)

    def proxy(self):
        p = ConnectProxy()
        self.addCleanup(p.close)
        return p

    def check_and_download(self, options):
        """The check's and the download's requests as the service received them."""
        since = len(self.svc.requests)
        self.assertEqual(self.agents.run("main", CHECK % json.dumps(options)), "0.3.0")
        self.agents.run("main", DOWNLOAD)
        got = self.svc.requests[since:]
        check = [r for r in got if r.url_path == releases.ENDPOINT]
        download = [r for r in got if r.url_path == FILE]
        self.assertEqual((len(check), len(download)), (1, 1), got)
        return check[0], download[0]

    def test_the_checks_proxy_carries_the_check_and_the_download(self):
        self.start()
        proxy = self.proxy()
        # Without one, both go straight to the service.
        check, download = self.check_and_download({})
        self.assertFalse(proxy.carried(check) or proxy.carried(download))
        check, download = self.check_and_download({"proxy": proxy.url})
        self.assertTrue(proxy.carried(check), "the check did not go through the page's proxy")
        self.assertTrue(proxy.carried(download), "the download did not go through the check's proxy")
        self.assertEqual({t["target"] for t in proxy.tunnels()}, {"127.0.0.1:47443"})
        self.assertEqual(proxy.refused(), [])

    def test_the_desktops_proxy_carries_them_unless_the_page_names_one(self):
        desktop = self.proxy()
        # GNOME's proxy settings, as the desktop's settings service would keep them (GSettings'
        # key file back end); loopback is not exempted, so the service counts as remote.
        settings = os.path.join(self.session.home, ".config", "glib-2.0", "settings")
        os.makedirs(settings)
        with open(os.path.join(settings, "keyfile"), "w") as fh:
            fh.write("[system/proxy]\nmode='manual'\nignore-hosts=@as []\n\n"
                     "[system/proxy/https]\nhost='127.0.0.1'\nport=%d\n" % desktop.port)
        self.start(env={"XDG_CURRENT_DESKTOP": "GNOME", "GSETTINGS_BACKEND": "keyfile"})
        # libcurl's environment would not name this proxy: only the desktop's resolver knows it.
        self.assertNotIn(str(desktop.port), json.dumps({k: v for k, v in self.session.child_env().items()
                                                        if "proxy" in k.lower()}))
        check, download = self.check_and_download({})
        self.assertTrue(desktop.carried(check), "the check did not go through the desktop's proxy")
        self.assertTrue(desktop.carried(download), "the download did not go through the desktop's proxy")

        page = self.proxy()
        check, download = self.check_and_download({"proxy": page.url})
        self.assertTrue(page.carried(check) and page.carried(download))
        self.assertFalse(desktop.carried(check) or desktop.carried(download))


if __name__ == "__main__":
    harness.main()
