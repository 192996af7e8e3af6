#!/usr/bin/python3
"""A bare WebKitGTK window for the harness's self-test.

    web_probe.py URL [--trust CERT.pem] [--watch SELECTOR]...

Trusts CERT.pem for 127.0.0.1 and localhost, loads URL and prints one line per
event on stdout: "load <uri>" when a page has finished loading, and for each
watched CSS selector "visible <selector>" / "hidden <selector>" whenever the
matching element's visibility changes.
"""

import argparse
import json
import sys

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("WebKit2", "4.1")
from gi.repository import Gio, Gtk, WebKit2  # noqa: E402

WATCH_SCRIPT = """
(function (selectors) {
  var last = {};
  function check() {
    selectors.forEach(function (sel) {
      var el = document.querySelector(sel);
      var shown = !!el && el.getClientRects().length > 0 && getComputedStyle(el).visibility !== "hidden";
      if (last[sel] !== shown) {
        last[sel] = shown;
        window.webkit.messageHandlers.probe.postMessage((shown ? "visible " : "hidden ") + sel);
      }
    });
  }
  new MutationObserver(check).observe(document.documentElement,
      { attributes: true, childList: true, subtree: true, characterData: true });
  check();
})(%s);
"""


def say(line):
    print(line, flush=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("url")
    parser.add_argument("--trust")
    parser.add_argument("--watch", action="append", default=[])
    args = parser.parse_args()

    context = WebKit2.WebContext.get_default()
    if args.trust:
        cert = Gio.TlsCertificate.new_from_file(args.trust)
        for host in ("127.0.0.1", "localhost"):
            context.allow_tls_certificate_for_host(cert, host)
    manager = WebKit2.UserContentManager()
    manager.register_script_message_handler("probe")
    manager.connect("script-message-received::probe",
                    lambda _m, result: say(result.get_js_value().to_string()))
    if args.watch:
        manager.add_script(WebKit2.UserScript(
            WATCH_SCRIPT % json.dumps(args.watch), WebKit2.UserContentInjectedFrames.TOP_FRAME,
            WebKit2.UserScriptInjectionTime.END, None, None))
    view = WebKit2.WebView.new_with_user_content_manager(manager)
    view.connect("load-changed", lambda v, ev: ev == WebKit2.LoadEvent.FINISHED and say("load " + v.get_uri()))
    win = Gtk.Window(title="web-probe")
    win.set_default_size(900, 640)
    win.add(view)
    win.connect("destroy", Gtk.main_quit)
    win.show_all()
    view.load_uri(args.url)
    Gtk.main()


if __name__ == "__main__":
    sys.exit(main())
