#!/usr/bin/python3
"""Start-up of the shell against a bare WebKitGTK window, in one run.

    ORMI_BIN=<build>/bin/ormi-desktop ORMI_FIXTURES=<build>/fixtures \
    ORMI_BENCH_BARE=<build>/bin/ormi_bench_bare_webview \
        /usr/bin/python3 bench/startup/startup_bench.py [runs]

Both programs end on the same page, the stand-in service's console at /app,
which reports {"kind": "loaded"} to the service when its script has run. The
shell gets there through its built-in start page (which waits 350 ms after its
load event, probes the service with HEAD /app and then moves there); the bare
window loads /app directly.

Time: from just before the process is spawned to the arrival of that report at
the service (both clocks are this process's monotonic clock). The arrival of
the HEAD and GET requests for /app are shown as phases.
Memory: the program and every process below it (the web and network
processes), sampled every 50 ms from the spawn until one second after the
report: the sum of each process's own peak RSS (VmHWM), the largest sum of PSS
(smaps_rollup) over the tree, and the largest sum of anonymous resident memory
(the programs' own heaps, no library pages) and that sum at the end (settled).
PSS divides library pages among every process on the machine that maps them, so
its absolute value moves with whatever else runs; the runs being interleaved,
the ratio holds. RSS and anonymous memory do not depend on other processes.

A third kind, "shell-nowait", runs the shell with a copy of its start page that
probes at its load event instead of 350 ms later (the test build's
ORMI_TEST_START_PAGE hook): what the shell costs apart from that designed wait.

Runs rotate the order of the kinds after one discarded warm-up run of each, in
one Xvfb + session bus + network namespace of the end-to-end harness.
"""

import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
import benchlib  # noqa: E402

import harness  # noqa: E402  (enters the private namespaces)
from harness import Session  # noqa: E402

SETTLE = 1.0             # seconds of sampling after the page has loaded
KINDS = ("shell", "bare", "shell-nowait")


def loaded_report(request):
    return request.url_path == "/report" and b'"loaded"' in request.body


def one_run(s, svc, argv, env, name):
    since, _ = svc.mark()
    t0 = time.monotonic()
    proc = s.spawn(argv, env=env, name=name)
    sampler = benchlib.TreeSampler(proc.pid).start()
    try:
        req = svc.wait_request(loaded_report, timeout=30, since=since)
        deadline = req.time + SETTLE
        while time.monotonic() < deadline:
            time.sleep(0.05)
    finally:
        sampler.stop()
        benchlib.end_tree(proc)
    if name.startswith("shell") and b'"bridge":true' not in req.body:
        raise RuntimeError("the shell's page loaded without its bridge: %r" % req.body)
    phases = {}
    for r in svc.requests[since:]:
        if r.url_path == "/app" and r.method not in phases:
            phases[r.method] = (r.time - t0) * 1000.0
    return {"ms": (req.time - t0) * 1000.0, "pss": benchlib.mib(sampler.peak_pss),
            "anon": benchlib.mib(sampler.peak_anon), "settled": benchlib.mib(sampler.last_anon),
            "hwm": benchlib.mib(sampler.hwm_sum),
            "phases": phases, "procs": sorted(set(sampler.names.values()))}


def main():
    runs = int(sys.argv[1]) if len(sys.argv) > 1 else 10
    bare_bin, = benchlib.need_env("ORMI_BENCH_BARE")
    cert = os.path.join(harness.fixtures_dir(), "tls", "cert.pem")
    metrics = ("ms", "hwm", "pss", "anon", "settled")
    results = {k: {m: [] for m in metrics} for k in KINDS}
    phases = {k: {} for k in KINDS}
    paired = {m: [] for m in metrics}
    procs = {}
    with Session() as s:
        svc = s.service()
        nowait = benchlib.instant_start_page(harness.fixtures_dir(), os.path.join(s.tmp_dir, "start-nowait.html"))
        how = {
            "shell": ([harness.shell_binary()], None),
            "bare": ([bare_bin, "--url", harness.SERVICE_ORIGIN + "/app", "--cert", cert], None),
            "shell-nowait": ([harness.shell_binary()], {"ORMI_TEST_START_PAGE": nowait}),
        }
        for kind in KINDS:
            one_run(s, svc, how[kind][0], how[kind][1], kind + "-warmup")
        for i in range(runs):
            this = {}
            for kind in KINDS[i % 3:] + KINDS[:i % 3]:
                r = one_run(s, svc, how[kind][0], how[kind][1], "%s-%d" % (kind, i))
                this[kind] = r
                for m in metrics:
                    results[kind][m].append(r[m])
                for method, at in r["phases"].items():
                    phases[kind].setdefault(method, []).append(at)
                procs[kind] = r["procs"]
            for m in metrics:
                paired[m].append(this["shell"][m] / this["bare"][m])

    print("start-up: spawn -> /app loaded, %d runs of each, order rotated; median [min..max]" % runs)
    for kind in KINDS:
        r = results[kind]
        print("  %-12s time %s   sum of peak RSS %s   peak PSS %s   peak anon %s   settled anon %s"
              % (kind, benchlib.spread(r["ms"], "ms"), benchlib.spread(r["hwm"], "MiB"),
                 benchlib.spread(r["pss"], "MiB"), benchlib.spread(r["anon"], "MiB"),
                 benchlib.spread(r["settled"], "MiB")))
        print("  %-12s phases: %s; processes: %s" % ("", "   ".join(
            "%s /app at %s" % (m, benchlib.spread(v, "ms")) for m, v in sorted(phases[kind].items(), reverse=True)),
            ", ".join(procs[kind])))
    sh, ba, nw = results["shell"], results["bare"], results["shell-nowait"]
    benchlib.ratio_line("startup.time_to_page", sh["ms"], ba["ms"], 1.1, "ms", paired=paired["ms"])
    benchlib.ratio_line("startup.time_to_page_nowait", nw["ms"], ba["ms"], 1.1, "ms")
    benchlib.ratio_line("startup.peak_rss_sum_tree", sh["hwm"], ba["hwm"], 1.1, "MiB", paired=paired["hwm"])
    benchlib.ratio_line("startup.peak_pss_tree", sh["pss"], ba["pss"], 1.1, "MiB", paired=paired["pss"])
    benchlib.ratio_line("startup.peak_anon_tree", sh["anon"], ba["anon"], None, "MiB", paired=paired["anon"])
    benchlib.ratio_line("startup.settled_anon_tree", sh["settled"], ba["settled"], None, "MiB",
                        paired=paired["settled"])


if __name__ == "__main__":
    main()
