#!/usr/bin/python3
"""Runs the local ORMI stand-in service until it is interrupted.

    /usr/bin/python3 tests/support/service/ormi_service.py --cert C --key K [--port 47443]
        [--release DIR [--tampered]] [--handover COMMAND]

It serves the demo console at /app, the docs at /docs/ and /install.sh, and
prints every request and every report that a page sends to /report.

The release feed at /api/desktop/latest answers 204 (no newer release) unless
--release names a folder made by packaging/release.sh (latest.json and the
AppImage it announces): then the feed offers that release and the file is
served at the path of the manifest's download URL. With --tampered the
manifest carries a signature whose Ed25519 part has one bit flipped, so the
shell must refuse the download.

/demo.json tells the demo page what this service offers (the release, whether
it was tampered with, the command that hands a deep link to the running shell);
/demo/tray says whether a tray watcher on the session bus lists the shell's
tray item.
"""

import argparse
import base64
import json
import os
import signal
import subprocess
import sys
import threading
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from service import Service  # noqa: E402

FEED = "/api/desktop/latest"
TRAY_ID = "main-tray"


def tamper(signature_b64):
    """The release signature (Base64 of a minisign signature file) with one bit of
    its Ed25519 signature flipped: still well-formed, no longer valid."""
    lines = base64.b64decode(signature_b64).decode("utf-8").split("\n")
    raw = bytearray(base64.b64decode(lines[1]))
    raw[10] ^= 0x01  # after the 2-byte algorithm and the 8-byte key id
    lines[1] = base64.b64encode(bytes(raw)).decode()
    return base64.b64encode("\n".join(lines).encode("utf-8")).decode()


def offer_release(svc, release_dir, tampered=False):
    """Routes the feed and the release file of a packaging/release.sh output folder.
    Returns the manifest as served."""
    with open(os.path.join(release_dir, "latest.json")) as fh:
        manifest = json.load(fh)
    for entry in manifest.get("platforms", {}).values():
        path = urllib.parse.urlsplit(entry["url"]).path
        svc.route_file(path, os.path.join(release_dir, os.path.basename(path)),
                       content_type="application/octet-stream")
        if tampered:
            entry["signature"] = tamper(entry["signature"])
    svc.route(FEED, json.dumps(manifest), content_type="application/json", prefix=True)
    return manifest


def offer_nothing(svc):
    """The feed of a plain build: no newer release."""
    svc.route(FEED, b"", status=204, prefix=True)


def tray_items(env=None, timeout=5):
    """The tray item ids registered with the session bus's StatusNotifierWatcher, or
    None when no watcher answers."""
    def gdbus(dest, path, iface, prop):
        out = subprocess.run(
            ["gdbus", "call", "--session", "--dest", dest, "--object-path", path, "--method",
             "org.freedesktop.DBus.Properties.Get", iface, prop],
            env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
            text=True, timeout=timeout)
        return out.stdout if out.returncode == 0 else None

    try:
        listed = gdbus("org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
                       "org.kde.StatusNotifierWatcher", "RegisteredStatusNotifierItems")
        if listed is None:
            return None
        ids = []
        # gdbus prints (<['name/path', ...]>,); names and paths hold no quotes.
        for item in listed.split("'")[1::2][:16]:
            name, _, path = item.partition("/")
            value = gdbus(name, "/" + path if path else "/StatusNotifierItem", "org.kde.StatusNotifierItem", "Id")
            if value and "'" in value:
                ids.append(value.split("'")[1])
        return ids
    except (OSError, subprocess.TimeoutExpired):
        return None


def serve_demo(svc, release_dir=None, tampered=False, handover=None, bus_env=None):
    """Sets the service up as scripts/demo.sh runs it."""
    manifest = offer_release(svc, release_dir, tampered) if release_dir else None
    if manifest is None:
        offer_nothing(svc)
    info = {
        "release": manifest["version"] if manifest else None,
        "notes": manifest.get("notes") if manifest else None,
        "tampered": bool(manifest and tampered),
        "handover": handover,
    }
    svc.route("/demo.json", info)

    def tray(_request):
        ids = tray_items(bus_env)
        return 200, {}, {"watcher": ids is not None, "items": ids or [], "shell": TRAY_ID in (ids or [])}

    svc.route("/demo/tray", tray)
    return info


def main():
    parser = argparse.ArgumentParser(description="Local stand-in for the ORMI service")
    parser.add_argument("--cert", required=True, help="PEM certificate (the build's fixtures/tls/cert.pem)")
    parser.add_argument("--key", required=True, help="PEM private key (fixtures/tls/key.pem)")
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=47443)
    parser.add_argument("--release", metavar="DIR", help="offer the release in DIR (packaging/release.sh --out)")
    parser.add_argument("--tampered", action="store_true", help="offer it with a signature that does not verify")
    parser.add_argument("--handover", metavar="COMMAND",
                        help="the command that hands a deep link to the running shell, shown on the demo page")
    args = parser.parse_args()
    if args.tampered and not args.release:
        parser.error("--tampered needs --release")

    stop = threading.Event()
    for sig in (signal.SIGINT, signal.SIGTERM):
        signal.signal(sig, lambda *_: stop.set())
    svc = Service(args.cert, args.key, host=args.host, port=args.port, verbose=True)
    info = serve_demo(svc, args.release, args.tampered, args.handover)
    try:
        svc.start()
    except OSError as exc:
        print("ormi_service: %s" % exc, file=sys.stderr)
        return 1
    print("ORMI stand-in service at %s/app (Ctrl-C to stop)" % svc.origin, flush=True)
    if info["release"]:
        print("release feed: %s%s offers %s%s" % (svc.origin, FEED, info["release"],
                                                   " with a tampered signature" if info["tampered"] else ""),
              flush=True)
    else:
        print("release feed: %s%s answers 204 (no newer release)" % (svc.origin, FEED), flush=True)
    stop.wait()
    svc.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
