"""The main window and auxiliary windows are one browser profile: a cookie or a
local-storage item that one window's page writes is there for the other's."""

from agent import Agents
import harness
from harness import SessionTestCase

NEW_WINDOW = "return await __shell.invoke('plugin:ormi-window|new_window')"
WRITE = """
document.cookie = 'page-%(key)s=1; path=/; max-age=3600';
localStorage.setItem('item-%(key)s', 'from %(writer)s');
await fetch('/set-cookie?key=%(key)s', {cache: 'no-store'});
return true
"""
# Local storage reaches another web process a moment after the write: wait for the
# item (at most 10 s) before reading the cookies.
READ = """
const until = Date.now() + 10000;
while (localStorage.getItem('item-%(key)s') === null && Date.now() < until) {
  await new Promise((ok) => setTimeout(ok, 20));
}
await fetch('/cookie-probe?key=%(key)s', {cache: 'no-store'});
return {cookies: document.cookie.split('; ').sort(), item: localStorage.getItem('item-%(key)s')}
"""


def set_cookie(request):
    key = request.query["key"][0]
    return 200, {"Set-Cookie": "served-%s=1; Path=/; Max-Age=3600; Secure" % key, "Content-Type": "text/plain"}, b"ok"


class SharedStorage(SessionTestCase):
    def test_cookies_and_local_storage_cross_between_main_and_aux_windows(self):
        svc = self.session.service()
        agents = Agents(svc)
        svc.route("/set-cookie", set_cookie)
        svc.route("/cookie-probe", b"ok", content_type="text/plain")
        self.session.start_shell()
        agents.wait_ready("main")
        agents.run("main", NEW_WINDOW)
        agents.wait_ready("aux-1")
        cases = [("main", "aux-1", "a"), ("aux-1", "main", "b")]
        for writer, reader, key in cases:
            with self.subTest(writer=writer, reader=reader):
                self.assertTrue(agents.run(writer, WRITE % {"key": key, "writer": writer}))
                since, _ = svc.mark()
                seen = agents.run(reader, READ % {"key": key})
                self.assertIn("page-%s=1" % key, seen["cookies"])
                self.assertEqual(seen["item"], "from %s" % writer)
                # The network side too: the reader's request carries both cookies.
                probe = svc.wait_request(lambda r: r.url_path == "/cookie-probe" and "key=" + key in r.path,
                                         since=since)
                sent = sorted((probe.header("Cookie") or "").split("; "))
                self.assertIn("page-%s=1" % key, sent)
                self.assertIn("served-%s=1" % key, sent)


if __name__ == "__main__":
    harness.main()
