#!/usr/bin/python3
"""Start-up of the shell against bare WebKitGTK windows, in one run.

    ORMI_BIN=<build>/bin/ormi-desktop ORMI_FIXTURES=<build>/fixtures \
    ORMI_BENCH_BARE=<build>/bin/ormi_bench_bare_webview \
        /usr/bin/python3 bench/startup/startup_bench.py [runs] [traced runs]

Every kind ends on the same page, the stand-in service's console at /app,
which reports {"kind": "loaded"} to the service when its script has run.

  shell         the shell, through its built-in start page (which waits 350 ms
                after its load event, probes the service with HEAD /app in
                no-cors mode and replaces itself with /app);
  bare          a bare WebKitGTK window loading /app directly;
  bare-flow     the bare window doing the same start-up by the book: the
                shell's start page without the connection hint the shell adds
                to it, served from a custom scheme, 350 ms, the HEAD no-cors
                probe, location.replace;
  shell-nowait  the shell with a copy of its start page that probes at its load
                event (the test build's ORMI_TEST_START_PAGE hook): what the
                shell costs apart from that designed wait.

The shell turns the engine's web-process sandbox on where the host can run it,
so the bare kinds above turn it on the same way (--sandbox: the shell's own
probe and switch, and the shell's web-extension folder readable inside it).
Three more kinds give the same comparison with the sandbox off everywhere:
shell-nosandbox (the engine's WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1),
bare-nosandbox and bare-flow-nosandbox (no --sandbox).

Time: from just before the process is spawned (exec) to the arrival of the
report at the service (both clocks are this process's monotonic clock).
First paint: the first time a point near the window's corner shows the start
page's background, polled on the X server every 2 ms (kinds with a start page).
Memory: the program and every process below it (the web and network
processes), sampled every 50 ms from the spawn until one second after the
report: the sum of each process's own peak RSS (VmHWM), the largest sum of PSS
(smaps_rollup) over the tree and that sum at the end (settled), and the largest
and final sums of anonymous resident memory. PSS divides library pages among
every process on the machine that maps them, so its absolute value moves with
whatever else runs; the runs being interleaved, the ratio holds.

Phases: after the timed runs, `traced runs` more of each kind with the
developer log on (the shell's ORMI_LOG=debug, the bare program's --phases):
milestones from the log (monotonic time stamps) and from the service, as the
median time since exec. The timed runs have no log.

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
KINDS = ("shell", "bare", "bare-flow", "shell-nowait", "shell-nosandbox", "bare-nosandbox", "bare-flow-nosandbox")
WITH_START_PAGE = ("shell", "bare-flow", "shell-nowait", "shell-nosandbox", "bare-flow-nosandbox")
# (shell kind, direct kind, same-flow kind) of each ratio set: the sandbox on, then off.
SETS = (("shell", "bare", "bare-flow", ""), ("shell-nosandbox", "bare-nosandbox", "bare-flow-nosandbox", "_nosandbox"))
WAIT = benchlib.START_PAGE_DELAY_MS
PHASES = ("exec", "program-started", "handoff-checked", "shell-library-opened", "library-loaded", "context-built", "toolkit-initialized", "web-context-built", "window",
          "page committed", "first paint", "page loaded", "probe sent", "HEAD at service", "probe answered",
          "navigation started", "GET at service", "target committed", "target loaded", "report at service")


def loaded_report(request):
    return request.url_path == "/report" and b'"loaded"' in request.body


def one_run(s, svc, argv, env, name, paint=False):
    since, _ = svc.mark()
    watcher = benchlib.PaintWatcher(s.display).start() if paint else None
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
        if watcher:
            watcher.stop()
        benchlib.end_tree(proc)
    if name.startswith("shell") and b'"bridge":true' not in req.body:
        raise RuntimeError("the shell's page loaded without its bridge: %r" % req.body)
    ms = lambda t: (t - t0) * 1000.0  # noqa: E731
    phases = {k: ms(v) for k, v in benchlib.flow_phases(benchlib.phases_of(proc.stderr()), "main",
                                                        harness.SERVICE_ORIGIN + "/app").items()}
    for r in svc.requests[since:]:
        key = "%s at service" % r.method
        if r.url_path == "/app" and key not in phases:
            phases[key] = ms(r.time)
    phases["report at service"] = ms(req.time)
    phases["exec"] = 0.0
    r = {"ms": ms(req.time), "pss": benchlib.mib(sampler.peak_pss), "settled_pss": benchlib.mib(sampler.last_pss),
         "anon": benchlib.mib(sampler.peak_anon), "settled": benchlib.mib(sampler.last_anon),
         "hwm": benchlib.mib(sampler.hwm_sum), "phases": phases, "procs": sorted(set(sampler.names.values())),
         "web_processes": sum(1 for n in sampler.names.values() if n.startswith("WebKitWebProces"))}
    if watcher:
        if watcher.at is None:
            raise RuntimeError("%s: the start page was never seen on the screen" % name)
        r["paint"] = phases["first paint"] = ms(watcher.at)
    return r


def main():
    runs = int(sys.argv[1]) if len(sys.argv) > 1 else 10
    traced = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    bare_bin, = benchlib.need_env("ORMI_BENCH_BARE")
    cert = os.path.join(harness.fixtures_dir(), "tls", "cert.pem")
    metrics = ("ms", "hwm", "pss", "settled_pss", "anon", "settled", "paint")
    results = {k: {m: [] for m in metrics} for k in KINDS}
    traced_phases = {k: [] for k in KINDS}
    paired = {suffix: {m: [] for m in ("ms", "flow_ms", "paint", "hwm", "pss", "settled_pss", "anon", "settled")}
              for _, _, _, suffix in SETS}
    procs, web_processes = {}, {}
    with Session() as s:
        svc = s.service()
        book = benchlib.book_start_page(harness.fixtures_dir(), os.path.join(s.tmp_dir, "start-book.html"))
        nowait = benchlib.instant_start_page(harness.fixtures_dir(), os.path.join(s.tmp_dir, "start-nowait.html"))
        bare_off = [bare_bin, "--url", harness.SERVICE_ORIGIN + "/app", "--cert", cert]
        bare = bare_off + benchlib.bare_sandbox_args(harness.shell_binary())
        how = {
            "shell": ([harness.shell_binary()], {}, {"ORMI_LOG": "debug"}),
            "bare": (bare, [], ["--phases"]),
            "bare-flow": (bare + ["--start-page", book], [],
                          ["--phases"]),
            "shell-nowait": ([harness.shell_binary()], {"ORMI_TEST_START_PAGE": nowait}, {"ORMI_LOG": "debug"}),
            "shell-nosandbox": ([harness.shell_binary()], dict(benchlib.NO_SANDBOX_ENV), {"ORMI_LOG": "debug"}),
            "bare-nosandbox": (bare_off, [], ["--phases"]),
            "bare-flow-nosandbox": (bare_off + ["--start-page", book], [], ["--phases"]),
        }

        def run(kind, name, trace):
            argv, env, extra = how[kind]
            if isinstance(extra, list):
                argv, env = argv + (extra if trace else []), None
            else:
                env = dict(env, **(extra if trace else {}))
            return one_run(s, svc, argv, env, name, kind in WITH_START_PAGE)

        for kind in KINDS:
            run(kind, kind + "-warmup", False)
        for i in range(runs):
            this = {}
            n = len(KINDS)
            for kind in KINDS[i % n:] + KINDS[:i % n]:
                r = run(kind, "%s-%d" % (kind, i), False)
                this[kind] = r
                for m in metrics:
                    if m in r:
                        results[kind][m].append(r[m])
                procs[kind] = r["procs"]
                web_processes[kind] = r["web_processes"]
            for shell, direct, flow, suffix in SETS:
                sh, ba, fl, p = this[shell], this[direct], this[flow], paired[suffix]
                p["ms"].append((sh["ms"] - WAIT) / ba["ms"])
                p["flow_ms"].append((sh["ms"] - WAIT) / (fl["ms"] - WAIT))
                p["paint"].append(sh["paint"] / fl["paint"])
                for m in ("hwm", "pss", "settled_pss", "anon", "settled"):
                    p[m].append(sh[m] / fl[m])
        for i in range(traced):
            for kind in KINDS:
                traced_phases[kind].append(run(kind, "%s-traced-%d" % (kind, i), True)["phases"])

    print("start-up: spawn -> /app loaded, %d runs of each, order rotated; median [min..max]" % runs)
    for kind in KINDS:
        r = results[kind]
        print("  %-12s time %s   first paint %s" % (kind, benchlib.spread(r["ms"], "ms"),
                                                  benchlib.spread(r["paint"], "ms") if r["paint"] else "-"))
        print("  %-12s sum of peak RSS %s   peak PSS %s   settled PSS %s   peak anon %s   settled anon %s"
              % ("", benchlib.spread(r["hwm"], "MiB"), benchlib.spread(r["pss"], "MiB"),
                 benchlib.spread(r["settled_pss"], "MiB"), benchlib.spread(r["anon"], "MiB"),
                 benchlib.spread(r["settled"], "MiB")))
        print("  %-12s processes: %s (web processes: %d; sandbox %s)"
              % ("", ", ".join(procs[kind]), web_processes[kind], "on" if benchlib.sandboxed(procs[kind]) else "off"))
    if traced:
        benchlib.phase_table("phases (ms since exec, median of %d traced runs of each; the developer log, the "
                             "service and the screen)" % traced, PHASES, traced_phases, KINDS)
    less = lambda v: [x - WAIT for x in v]  # noqa: E731
    nw = results["shell-nowait"]
    for shell, direct, flow, suffix in SETS:
        sh, ba, fl, p = results[shell], results[direct], results[flow], paired[suffix]
        name = lambda n: "startup.%s%s" % (n, suffix)  # noqa: E731
        benchlib.ratio_line(name("time_to_page"), sh["ms"], ba["ms"], None, "ms")
        benchlib.ratio_line(name("time_to_page_less_wait"), less(sh["ms"]), ba["ms"], 1.2, "ms", paired=p["ms"])
        benchlib.ratio_line(name("time_to_page_vs_flow"), sh["ms"], fl["ms"], None, "ms")
        benchlib.ratio_line(name("time_to_page_less_wait_vs_flow"), less(sh["ms"]), less(fl["ms"]), 0.8, "ms",
                            paired=p["flow_ms"])
        benchlib.ratio_line(name("flow_less_wait_vs_direct"), less(fl["ms"]), ba["ms"], None, "ms")
        if not suffix:
            benchlib.ratio_line("startup.time_to_page_nowait", nw["ms"], ba["ms"], None, "ms")
        benchlib.ratio_line(name("first_paint_vs_flow"), sh["paint"], fl["paint"], 1.05, "ms", paired=p["paint"])
        benchlib.ratio_line(name("peak_rss_sum_tree_vs_flow"), sh["hwm"], fl["hwm"], None, "MiB", paired=p["hwm"])
        benchlib.ratio_line(name("peak_pss_tree_vs_flow"), sh["pss"], fl["pss"], None, "MiB", paired=p["pss"])
        benchlib.ratio_line(name("settled_pss_tree_vs_flow"), sh["settled_pss"], fl["settled_pss"], 1.05, "MiB",
                            paired=p["settled_pss"])
        benchlib.ratio_line(name("settled_anon_tree_vs_flow"), sh["settled"], fl["settled"], None, "MiB",
                            paired=p["settled"])
        benchlib.ratio_line(name("peak_pss_tree"), sh["pss"], ba["pss"], None, "MiB")
        benchlib.ratio_line(name("settled_anon_tree"), sh["settled"], ba["settled"], None, "MiB")

if __name__ == "__main__":
    main()
