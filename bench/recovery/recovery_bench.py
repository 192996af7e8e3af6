#!/usr/bin/python3
"""A dead web process -> the page loaded again: the shell against a bare WebKitGTK
window that reloads its page on web-process-terminated, in one run.

    ORMI_BIN=<build>/bin/ormi-desktop ORMI_FIXTURES=<build>/fixtures \
    ORMI_BENCH_BARE=<build>/bin/ormi_bench_bare_webview \
        /usr/bin/python3 bench/recovery/recovery_bench.py [rounds]

Both show the stand-in service's console at /app, which reports {"kind": "loaded"}
when its script has run. Each round starts each program, waits for that report,
then twice SIGKILLs every web process below it (as an out-of-memory kill would)
and times from just before the kill to the next report's arrival. Two deaths per
process stay below the shell's fall-back to its start page (three within a
minute). The shell runs its web processes in the engine's sandbox where the
host can run it, so the bare window runs twice: with the sandbox ("bare-sandbox",
the like-for-like baseline) and without it ("bare"). The order of the kinds
rotates between rounds.
"""

import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
import benchlib  # noqa: E402

import harness  # noqa: E402  (enters the private namespaces)
from harness import Session  # noqa: E402
from web_processes import kill_web_processes  # noqa: E402  (tests/e2e, beside the harness)

KINDS = ("shell", "bare-sandbox", "bare")
KILLS_PER_PROCESS = 2


def loaded_report(request):
    return request.url_path == "/report" and b'"loaded"' in request.body


def one_process(s, svc, argv, name):
    since, _ = svc.mark()
    proc = s.spawn(argv, name=name)
    times = []
    try:
        svc.wait_request(loaded_report, timeout=60, since=since)
        for _ in range(KILLS_PER_PROCESS):
            since, _ = svc.mark()
            t0 = time.monotonic()
            if not kill_web_processes(proc.pid):
                raise RuntimeError("%s has no web process to kill" % name)
            req = svc.wait_request(loaded_report, timeout=60, since=since)
            times.append((req.time - t0) * 1000.0)
    finally:
        benchlib.end_tree(proc)
    return times


def main():
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 8
    bare_bin, = benchlib.need_env("ORMI_BENCH_BARE")
    cert = os.path.join(harness.fixtures_dir(), "tls", "cert.pem")
    results = {k: [] for k in KINDS}
    paired = {"bare-sandbox": [], "bare": []}
    with Session() as s:
        svc = s.service()
        how = {
            "shell": [harness.shell_binary()],
            "bare": [bare_bin, "--url", harness.SERVICE_ORIGIN + "/app", "--cert", cert, "--reload-on-crash"],
        }
        how["bare-sandbox"] = how["bare"] + ["--sandbox"]
        for kind in KINDS:
            one_process(s, svc, how[kind], kind + "-warmup")
        for i in range(rounds):
            this = {}
            for kind in KINDS[i % 3:] + KINDS[:i % 3]:
                this[kind] = one_process(s, svc, how[kind], "%s-%d" % (kind, i))
                results[kind] += this[kind]
            for base in paired:
                paired[base] += [a / b for a, b in zip(this["shell"], this[base])]
    print("recovery: SIGKILL of the web processes -> /app loaded again, %d deaths of each; median [min..max]"
          % len(results["shell"]))
    for kind in KINDS:
        print("  %-13s %s" % (kind, benchlib.spread(results[kind], "ms")))
    benchlib.ratio_line("recovery.death_to_page", results["shell"], results["bare-sandbox"], 1.2, "ms",
                        paired=paired["bare-sandbox"])
    benchlib.ratio_line("recovery.death_to_page_vs_unsandboxed", results["shell"], results["bare"], None, "ms",
                        paired=paired["bare"])


if __name__ == "__main__":
    main()
