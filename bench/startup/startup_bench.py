#!/usr/bin/python3
"""Start-up of the shell against bare WebKitGTK windows, in one run.

    ORMI_BIN=<build>/bin/ormi-desktop ORMI_FIXTURES=<build>/fixtures \
    ORMI_BENCH_BARE=<build>/bin/ormi_bench_bare_webview \
    [ORMI_BENCH_BEFORE=<another build>/bin/ormi-desktop] \
        /usr/bin/python3 bench/startup/startup_bench.py [rounds] [traced runs]

Every kind ends on the same page, the stand-in service's console at /app,
which reports {"kind": "loaded"} to the service when its script has run. In the
shell the console also reports the version it asked the bridge for, a second
POST; a second POST alone makes the engine's network process about 3.7 MiB
larger (also in a bare window). So that both sides send the same requests, the
benchmark serves a copy of the console that sends that report (with no
version) in a bare window too, right after its "loaded" report, as the shell's
comes right after the bridge's answer.

  shell             the shell, through its built-in start page (which waits
                    350 ms after its load event, probes the service with HEAD /app
                    in no-cors mode and replaces itself with /app);
  shell-nowait      the shell with a copy of its start page that probes at its
                    load event (the test build's ORMI_TEST_START_PAGE hook);
  bare              a bare WebKitGTK window loading /app directly;
  bare-flow         the bare window doing the same start-up: the very page the
                    shell shows (its connection hint included), served from a
                    custom scheme, 350 ms, the HEAD no-cors probe, location.replace;
  bare-flow-nowait  the same with the copy that probes at once.

The headline is shell-nowait / bare: start-up with neither side waiting against
the bare direct load. Beside it: the shell less the 350 ms wait / bare, and the
same start page on both sides (shell / bare-flow, shell-nowait /
bare-flow-nowait).

The shell turns the engine's web-process sandbox on where the host can run it,
so the bare kinds above turn it on the same way (--sandbox: the shell's own
probe and switch, and the shell's web-extension folder readable inside it).
The same five kinds with the sandbox off everywhere end in "-nosandbox" (the
shell through the engine's WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1), and
their RATIO lines in "_nosandbox".

With ORMI_BENCH_BEFORE naming another build's shell (for example one of main),
two more kinds, "before" and "before-nowait", run that shell in the same rounds,
so that a change is measured before and after beside the same baseline.

Time: from just before the process is spawned (exec) to the arrival of the
report at the service (both clocks are this process's monotonic clock).
First paint: the first time a point near the window's top left corner (200, 200) shows the start
page's background, polled on the X server every 2 ms (kinds with a start page).
Memory: the program and every process below it (the web and network
processes), sampled every 50 ms from the spawn until one second after the
report: the sum of each process's own peak RSS (VmHWM), the largest and the
final (settled) sums of anonymous resident memory (private memory: what the
processes allocated, no file pages) and of PSS (smaps_rollup). PSS divides
library pages among every process on the machine that maps them, so its value
moves with whatever else runs; anonymous memory does not.

Rounds: one discarded warm-up run of each kind, then `rounds` rounds, each
running every kind once, in an order rotated from round to round. Every RATIO
line is the median of the per-round ratios (shell figure / baseline figure of
the same round), with their minimum and maximum: load from other work on the
machine hits both sides of a round alike.

Phases: after the rounds, `traced runs` more of each kind (the sandbox on) with
the developer log on (the shell's ORMI_LOG=debug, the bare program's --phases):
milestones from the log (monotonic time stamps) and from the service, as the
median time since exec. The timed runs have no log.

Everything runs in one Xvfb + session bus + network namespace of the end-to-end
harness.
"""

import os
import statistics
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
import benchlib  # noqa: E402

import harness  # noqa: E402  (enters the private namespaces)
from harness import Session  # noqa: E402

SETTLE = 1.0             # seconds of sampling after the page has loaded
BASE_KINDS = ("shell", "shell-nowait", "bare", "bare-flow", "bare-flow-nowait")
WAIT = benchlib.START_PAGE_DELAY_MS
METRICS = ("ms", "paint", "hwm", "pss", "settled_pss", "anon", "settled")
PHASES = ("exec", "program-started", "handoff-checked", "shell-library-opened", "library-loaded", "context-built",
          "toolkit-initialized", "web-context-built", "window", "page committed", "first paint", "page loaded",
          "probe sent", "HEAD at service", "probe answered", "navigation started", "GET at service",
          "target committed", "target loaded", "report at service")


CONSOLE = os.path.join(benchlib.REPO, "tests", "support", "service", "pages", "app.html")
VERSION_REPORT = """  if (shell && shell.app) {
    shell.app.version().then(function (v) {
      document.getElementById("version").textContent = "ORMI " + v;
      log("this is ORMI " + v);
      report({ kind: "version", version: v });
    });
  }
"""


def console_page():
    """The stand-in's console, sending its version report from a bare window too."""
    with open(CONSOLE) as fh:
        page = fh.read()
    if VERSION_REPORT not in page:
        sys.exit("the console page no longer reports its version as %s expects; update VERSION_REPORT"
                 % os.path.basename(__file__))
    return page.replace(VERSION_REPORT, VERSION_REPORT.rstrip("\n") +
                        " else {\n    Promise.resolve().then(function () { report({ kind: \"version\", version: null }); });\n  }\n")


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
    if name.startswith(("shell", "before")) and b'"bridge":true' not in req.body:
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
         "anon_by_name": {k: benchlib.mib(v) for k, v in sampler.last_anon_by_name.items()},
         "web_processes": sum(1 for n in sampler.names.values() if n.startswith("WebKitWebProces"))}
    if watcher:
        if watcher.at is None:
            raise RuntimeError("%s: the start page was never seen on the screen" % name)
        r["paint"] = phases["first paint"] = ms(watcher.at)
    return r


def kinds_and_commands(s, bare_bin, before_bin):
    """{kind: (argv, environment, what turns the developer log on)} and the kinds in run order."""
    cert = os.path.join(harness.fixtures_dir(), "tls", "cert.pem")
    page = benchlib.start_page_path(harness.fixtures_dir())
    nowait = benchlib.instant_start_page(harness.fixtures_dir(), os.path.join(s.tmp_dir, "start-nowait.html"))
    bare_off = [bare_bin, "--url", harness.SERVICE_ORIGIN + "/app", "--cert", cert]
    shells = {"shell": harness.shell_binary()}
    if before_bin:
        shells["before"] = before_bin
    how = {}
    for sandbox in (True, False):
        suffix = "" if sandbox else "-nosandbox"
        off = {} if sandbox else dict(benchlib.NO_SANDBOX_ENV)
        bare = bare_off + (benchlib.bare_sandbox_args(harness.shell_binary()) if sandbox else [])
        mine = {n: b for n, b in shells.items() if sandbox or n == "shell"}
        # In run order: the kinds a ratio compares next to each other, so that the
        # two runs of a pair are close in time (the rotation keeps neighbours).
        for name, binary in mine.items():
            how[name + "-nowait" + suffix] = ([binary], dict(off, ORMI_TEST_START_PAGE=nowait), {"ORMI_LOG": "debug"})
            if name == "shell":
                how["bare" + suffix] = (bare, None, ["--phases"])
                how["bare-flow-nowait" + suffix] = (bare + ["--start-page", nowait], None, ["--phases"])
        for name, binary in mine.items():
            how[name + suffix] = ([binary], off, {"ORMI_LOG": "debug"})
            if name == "shell":
                how["bare-flow" + suffix] = (bare + ["--start-page", page], None, ["--phases"])
    return how, list(how)


def set_ratios(res, paired, suffix, shell="shell"):
    """The RATIO lines of one set of kinds (sandbox on or off; this shell or the one before)."""
    k = lambda kind: kind + suffix  # noqa: E731
    tag = "" if shell == "shell" else shell + "."
    name = lambda n: "startup.%s%s%s" % (tag, n, suffix.replace("-", "_"))  # noqa: E731
    sh, nw = res[k(shell)], res[k(shell + "-nowait")]
    ba, fl, fn = res[k("bare")], res[k("bare-flow")], res[k("bare-flow-nowait")]

    def line(label, a, b, goal=None, unit="ms", metric="ms", less_a=0.0, less_b=0.0):
        pa = [x - less_a for x in a[metric]]
        pb = [x - less_b for x in b[metric]]
        paired.setdefault(label, (pa, pb))
        benchlib.paired_ratio_line(name(label), pa, pb, goal, unit)

    line("time_to_page_nowait", nw, ba, 1.10)
    line("time_to_page_less_wait", sh, ba, less_a=WAIT)
    line("time_to_page", sh, ba)
    line("time_to_page_vs_flow", sh, fl)
    line("time_to_page_nowait_vs_flow", nw, fn)
    if shell == "shell":
        line("flow_nowait_vs_direct", fn, ba)
    line("first_paint_vs_flow", sh, fl, 1.05, metric="paint")
    line("settled_anon_tree_vs_flow", sh, fl, 1.03, "MiB", "settled")
    line("settled_pss_tree_vs_flow", sh, fl, None, "MiB", "settled_pss")
    line("peak_anon_tree_vs_flow", sh, fl, None, "MiB", "anon")
    line("peak_pss_tree_vs_flow", sh, fl, None, "MiB", "pss")
    line("peak_rss_sum_tree_vs_flow", sh, fl, None, "MiB", "hwm")


def main():
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 10
    traced = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    bare_bin, = benchlib.need_env("ORMI_BENCH_BARE")
    before_bin = os.environ.get("ORMI_BENCH_BEFORE")
    with Session() as s:
        svc = s.service()
        svc.route("/app", console_page())
        how, kinds = kinds_and_commands(s, bare_bin, before_bin)
        res = {k: {m: [] for m in METRICS} for k in kinds}
        anon_by_name = {k: {} for k in kinds}
        procs, web_processes = {}, {}
        traced_phases = {k: [] for k in kinds}

        def run(kind, name, trace):
            argv, env, extra = how[kind]
            if isinstance(extra, list):
                argv, env = argv + (extra if trace else []), None
            else:
                env = dict(env, **(extra if trace else {}))
            return one_run(s, svc, argv, env, name, kind not in ("bare", "bare-nosandbox"))

        for kind in kinds:
            run(kind, kind + "-warmup", False)
        for i in range(rounds):
            n = len(kinds)
            for kind in kinds[i % n:] + kinds[:i % n]:
                r = run(kind, "%s-%d" % (kind, i), False)
                for m in METRICS:
                    if m in r:
                        res[kind][m].append(r[m])
                for pname, mib in r["anon_by_name"].items():
                    anon_by_name[kind].setdefault(pname, []).append(mib)
                procs[kind] = r["procs"]
                web_processes[kind] = r["web_processes"]
        traced_kinds = [k for k in kinds if not k.endswith("-nosandbox")]
        for i in range(traced):
            for kind in traced_kinds:
                traced_phases[kind].append(run(kind, "%s-traced-%d" % (kind, i), True)["phases"])

    print("start-up: spawn -> /app loaded, %d rounds (every kind once a round, order rotated); median [min..max]"
          % rounds)
    for kind in kinds:
        r = res[kind]
        print("  %-24s time %s   first paint %s" % (kind, benchlib.spread(r["ms"], "ms"),
                                                  benchlib.spread(r["paint"], "ms") if r["paint"] else "-"))
        print("  %-24s settled anon %s   peak anon %s   settled PSS %s   peak PSS %s   sum of peak RSS %s"
              % ("", benchlib.spread(r["settled"], "MiB"), benchlib.spread(r["anon"], "MiB"),
                 benchlib.spread(r["settled_pss"], "MiB"), benchlib.spread(r["pss"], "MiB"),
                 benchlib.spread(r["hwm"], "MiB")))
        print("  %-24s settled anon by process: %s" % ("", ", ".join(
            "%s %.1f MiB" % (p, statistics.median(v)) for p, v in sorted(anon_by_name[kind].items()))))
        print("  %-24s processes: %s (web processes: %d; sandbox %s)"
              % ("", ", ".join(procs[kind]), web_processes[kind], "on" if benchlib.sandboxed(procs[kind]) else "off"))
    if traced:
        benchlib.phase_table("phases (ms since exec, median of %d traced runs of each; the developer log, the "
                             "service and the screen)" % traced, PHASES, traced_phases, traced_kinds)
    paired = {}
    set_ratios(res, paired, "")
    set_ratios(res, {}, "-nosandbox")
    if before_bin:
        before = {}
        set_ratios(res, before, "", "before")
        # This shell against the one before, round by round.
        for label in ("time_to_page_nowait", "time_to_page", "settled_anon_tree_vs_flow"):
            benchlib.paired_ratio_line("startup.after_vs_before.%s" % label, paired[label][0], before[label][0],
                                       None, "MiB" if "anon" in label else "ms")


if __name__ == "__main__":
    main()
