#!/usr/bin/python3
"""Runs the local ORMI stand-in service until it is interrupted.

    /usr/bin/python3 tests/support/service/ormi_service.py --cert C --key K [--port 47443]

It serves the demo console at /app, the docs at /docs/ and /install.sh, and
prints every request and every report that a page sends to /report.
"""

import argparse
import os
import signal
import sys
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from service import Service  # noqa: E402


def main():
    parser = argparse.ArgumentParser(description="Local stand-in for the ORMI service")
    parser.add_argument("--cert", required=True, help="PEM certificate (the build's fixtures/tls/cert.pem)")
    parser.add_argument("--key", required=True, help="PEM private key (fixtures/tls/key.pem)")
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=47443)
    args = parser.parse_args()

    stop = threading.Event()
    for sig in (signal.SIGINT, signal.SIGTERM):
        signal.signal(sig, lambda *_: stop.set())
    svc = Service(args.cert, args.key, host=args.host, port=args.port, verbose=True)
    try:
        svc.start()
    except OSError as exc:
        print("ormi_service: %s" % exc, file=sys.stderr)
        return 1
    print("ORMI stand-in service at %s/app (Ctrl-C to stop)" % svc.origin, flush=True)
    stop.wait()
    svc.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
