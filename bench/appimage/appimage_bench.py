#!/usr/bin/python3
"""Start-up of the AppImage against the installed binary, in one run.

    ORMI_BIN=<build>/bin/ormi-desktop ORMI_FIXTURES=<build>/fixtures ORMI_BUILD_DIR=<build> \
    ORMI_APPIMAGE=<build>/packaging/ORMI-<version>-x86_64.AppImage \
        /usr/bin/python3 bench/appimage/appimage_bench.py [warm runs]

Kinds, all in one Xvfb + session bus + network namespace of the end-to-end harness:

- installed: bin/ormi-desktop of `cmake --install <build> --prefix <tmp>/usr` (the .deb's layout);
- fuse: the AppImage, its image mounted over FUSE by the runtime (skipped without a usable /dev/fuse);
- extract: the AppImage with APPIMAGE_EXTRACT_AND_RUN=1, run from its extracted copy.

Cold: the first start of a fresh copy of the AppImage (for extract, with an empty cache, so it includes
the extraction). Warm: later starts, the kinds interleaved in rotating order.

Times, from just before the spawn (this process's monotonic clock):
- window: the main window is viewable on the X server (polled every 2 ms); most of what packaging
  changes (mounting or extracting, loading the program and its libraries) lies before it;
- page: the service's /app page (the end of the start page's hand-over, which waits 350 ms by design)
  has reported to the service.

The goal: warm fuse starts within 1.1x of the installed binary's (window and page medians). Other
work on the machine moves all kinds alike but widens the spread; compare kinds within one run only.
"""

import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "e2e"))
import harness  # noqa: E402
from agent import Agents  # noqa: E402
from harness import Session, fuse_usable  # noqa: E402

GOAL = 1.10


def start_once(session, svc, argv, env):
    """One start: (seconds to a viewable main window, seconds to the service page's report)."""
    _, since = svc.mark()
    t0 = time.monotonic()
    proc = session.spawn(argv, env=env, cwd=session.home, name="bench")
    window = None
    deadline = t0 + 60
    while window is None:
        if session.x.windows(name="ORMI", viewable=True):
            window = time.monotonic() - t0
        elif time.monotonic() > deadline or not proc.alive():
            raise RuntimeError("no window from %s: %s" % (argv[0], proc.tail()))
        else:
            time.sleep(0.002)
    svc.wait_report({"kind": "agent-ready", "label": "main"}, timeout=60, since=since)
    page = time.monotonic() - t0
    proc.stop(grace=10)
    harness.wait_until(lambda: not session.x.windows(name="ORMI"), timeout=20, message="the window to go")
    return window, page


def main():
    warm_runs = int(sys.argv[1]) if len(sys.argv) > 1 else 7
    build = os.environ["ORMI_BUILD_DIR"]
    appimage = os.environ["ORMI_APPIMAGE"]
    tmp = tempfile.mkdtemp(prefix="ormi-bench-appimage-")
    try:
        prefix = os.path.join(tmp, "usr")
        subprocess.run(["cmake", "--install", build, "--prefix", prefix], check=True, stdout=subprocess.DEVNULL)
        installed = os.path.join(prefix, "bin", "ormi-desktop")
        with Session() as session:
            svc = session.service()
            Agents(svc)
            cert = {"SSL_CERT_FILE": os.path.join(harness.fixtures_dir(), "tls", "cert.pem")}
            kinds = {"installed": ([installed], dict(cert))}
            copy = {}
            modes = [("extract", {"APPIMAGE_EXTRACT_AND_RUN": "1"})]
            if fuse_usable():
                modes.insert(0, ("fuse", {"APPIMAGE_EXTRACT_AND_RUN": None}))
            else:
                print("fuse: skipped, /dev/fuse is not usable here")
            for name, env in modes:
                copy[name] = os.path.join(session.home, "ORMI-%s.AppImage" % name)
                shutil.copyfile(appimage, copy[name])
                os.chmod(copy[name], 0o755)
                kinds[name] = ([copy[name]], dict(cert, **env))

            results = {k: {"window": [], "page": []} for k in kinds}
            cold = {}
            # The installed binary's first start warms the host's libraries for every kind alike.
            start_once(session, svc, *kinds["installed"])
            for name, _ in modes:
                cold[name] = start_once(session, svc, *kinds[name])
            order = list(kinds)
            for run in range(warm_runs):
                for k in order[run % len(order):] + order[:run % len(order)]:
                    w, p = start_once(session, svc, *kinds[k])
                    results[k]["window"].append(w)
                    results[k]["page"].append(p)

        def ms(v):
            return "%7.1f ms" % (v * 1000)

        size = os.path.getsize(appimage)
        print("AppImage: %s (%.1f MiB); %d warm runs per kind" % (os.path.basename(appimage), size / 2**20,
                                                                  warm_runs))
        print("%-10s %-6s %12s %12s %12s" % ("kind", "", "median", "min", "max"))
        med = {}
        for k, r in results.items():
            for metric in ("window", "page"):
                values = r[metric]
                med[(k, metric)] = statistics.median(values)
                print("%-10s %-6s %s %s %s" % (k, metric, ms(med[(k, metric)]), ms(min(values)), ms(max(values))))
        for name, (w, p) in cold.items():
            print("%-10s cold   window %s  page %s" % (name, ms(w), ms(p)))
        for name, _ in modes:
            for metric in ("window", "page"):
                ratio = med[(name, metric)] / med[("installed", metric)]
                ok = ratio <= GOAL
                # Each round has one start of every kind: their ratio is less moved by other work.
                rounds = [a / b for a, b in zip(results[name][metric], results["installed"][metric])]
                print("%-10s warm %s / installed: %.3fx%s; per-round %.3fx [%.3f..%.3f]"
                      % (name, metric, ratio,
                         "" if name != "fuse" else ("  (goal <= %.2fx: %s)" % (GOAL, "met" if ok else "MISSED")),
                         statistics.median(rounds), min(rounds), max(rounds)))
        return 0
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
