#!/usr/bin/python3
"""Start-up with the web-process sandbox: the shell (which turns the sandbox on
where the host can run it) against a bare WebKitGTK window with the sandbox on
and with it off, in one run.

    ORMI_BIN=<build>/bin/ormi-desktop ORMI_FIXTURES=<build>/fixtures \
    ORMI_BENCH_BARE=<build>/bin/ormi_bench_bare_webview \
        /usr/bin/python3 bench/sandbox/sandbox_bench.py [runs]

Time from the spawn to the console at /app having reported {"kind": "loaded"},
measured as bench/startup does (its one_run). The shell runs with a start page
that probes at once (ORMI_TEST_START_PAGE), so its designed 350 ms wait does not
count. A fourth kind, "shell-nosandbox", runs the shell with the engine's own
switch WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1, to show what the sandbox costs
the shell (it starts two web processes: the start page's and the service's).
Kinds rotate after one warm-up run of each.
"""

import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "common"))
sys.path.insert(0, os.path.join(HERE, "..", "startup"))
import benchlib  # noqa: E402

import harness  # noqa: E402  (enters the private namespaces)
from harness import Session  # noqa: E402
from startup_bench import one_run  # noqa: E402

KINDS = ("shell", "bare-sandbox", "bare", "shell-nosandbox")


def main():
    runs = int(sys.argv[1]) if len(sys.argv) > 1 else 10
    bare_bin, = benchlib.need_env("ORMI_BENCH_BARE")
    cert = os.path.join(harness.fixtures_dir(), "tls", "cert.pem")
    results = {k: [] for k in KINDS}
    with Session() as s:
        svc = s.service()
        nowait = benchlib.instant_start_page(harness.fixtures_dir(), os.path.join(s.tmp_dir, "start-nowait.html"))
        bare = [bare_bin, "--url", harness.SERVICE_ORIGIN + "/app", "--cert", cert]
        how = {
            "shell": ([harness.shell_binary()], {"ORMI_TEST_START_PAGE": nowait}),
            "bare-sandbox": (bare + ["--sandbox"], None),
            "bare": (bare, None),
            "shell-nosandbox": ([harness.shell_binary()], {"ORMI_TEST_START_PAGE": nowait,
                                                           "WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS": "1"}),
        }
        for kind in KINDS:
            one_run(s, svc, how[kind][0], how[kind][1], kind + "-warmup")
        for i in range(runs):
            for kind in KINDS[i % len(KINDS):] + KINDS[:i % len(KINDS)]:
                results[kind].append(one_run(s, svc, how[kind][0], how[kind][1], "%s-%d" % (kind, i))["ms"])
    print("start-up with the sandbox: spawn -> /app loaded, %d runs of each; median [min..max]" % runs)
    for kind in KINDS:
        print("  %-13s %s" % (kind, benchlib.spread(results[kind], "ms")))
    benchlib.paired_ratio_line("sandbox.startup_vs_bare_sandboxed", results["shell"], results["bare-sandbox"], 1.1, "ms")
    benchlib.paired_ratio_line("sandbox.startup_vs_bare_unsandboxed", results["shell"], results["bare"], None, "ms")
    benchlib.paired_ratio_line("sandbox.bare_sandbox_cost", results["bare-sandbox"], results["bare"], None, "ms")
    benchlib.paired_ratio_line("sandbox.shell_sandbox_cost", results["shell"], results["shell-nosandbox"], None, "ms")
    benchlib.paired_ratio_line("sandbox.shell_unsandboxed_vs_bare", results["shell-nosandbox"], results["bare"], None,
                               "ms")


if __name__ == "__main__":
    main()
