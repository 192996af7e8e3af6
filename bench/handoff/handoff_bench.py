#!/usr/bin/python3
"""A later launch handing a link to the running shell, against a bare GDBus
client making the same call, in one run.

    ORMI_BIN=<build>/bin/ormi-desktop ORMI_FIXTURES=<build>/fixtures \
        /usr/bin/python3 bench/handoff/handoff_bench.py [runs]

One shell runs as the first instance (Xvfb, private session bus and network
namespace of the end-to-end harness) on the stand-in service's console, which
reports every "ormi-deeplink" event to the service. Each round, in alternating
order:

  shell  `ormi-desktop ormi://channel/s<N>`: a later launch of the shell;
  bare   `gdbus call ... ExecuteCallback "['ormi-desktop', 'ormi://channel/g<N>']" "/"`:
         the same method call with the same arguments from the stock GDBus client.

Measured from just before the spawn (this process's monotonic clock):
  lifetime  until the process has exited;
  to page   until the page's report of the event with that round's link has
            reached the service.

Printed: one RATIO line per quantity (shell / bare, the median of the per-round
ratios, goal noted), and for orientation the lifetime of a shell process that
ends right after its context thread (the test build's failure hook), before any
plugin runs: the cost of loading the program, which every later launch pays
before it can hand over.
"""

import os
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "e2e"))
sys.path.insert(0, os.path.join(HERE, "..", "common"))

import benchlib  # noqa: E402
import harness  # noqa: E402  (enters the private namespaces)
from harness import Session  # noqa: E402

BUS_NAME = "dev.solvar.ormi.SingleInstance"
OBJECT_PATH = "/dev/solvar/ormi/SingleInstance"
LIFETIME_GOAL = 1.5


def timed(argv, env, cwd, err):
    """Runs argv; returns (start, lifetime in ms, exit status). The lifetime ends when
    the process itself has exited: output goes to a file, so that a child it leaves
    behind (the shell's web engine may have started its network process) cannot
    hold it open."""
    t0 = time.monotonic()
    p = subprocess.Popen(argv, env=env, cwd=cwd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=err)
    # A blocking wait: with a timeout, Popen.wait polls in steps of up to 50 ms.
    status = p.wait()
    return t0, (time.monotonic() - t0) * 1000.0, status


def event_report(link):
    needle = ('"detail": "%s"' % link).encode()
    alt = ('"detail":"%s"' % link).encode()
    return lambda r: r.url_path == "/report" and (needle in r.body or alt in r.body)


def spread(values):
    return "%.1f [%.1f..%.1f] ms" % (statistics.median(values), min(values), max(values))


def main():
    runs = int(sys.argv[1]) if len(sys.argv) > 1 else 20
    shell_bin = harness.shell_binary()
    results = {"shell": {"life": [], "page": []}, "bare": {"life": [], "page": []}}
    floor = []
    with Session() as s:
        svc = s.service()
        first = s.start_shell()
        svc.wait_report({"kind": "loaded"}, timeout=30)
        s.bus.wait_name(BUS_NAME, timeout=10)
        env = s.child_env()
        cwd = s.home
        argvs = {
            "shell": lambda link: [shell_bin, link],
            "bare": lambda link: ["gdbus", "call", "--session", "--dest", BUS_NAME, "--object-path", OBJECT_PATH,
                                  "--method", "org.SingleInstance.DBus.ExecuteCallback",
                                  "['ormi-desktop', '%s']" % link, "/"],
        }

        err_path = os.path.join(s.log_dir, "bench.err")
        err = open(err_path, "ab")

        def one(kind, n):
            link = "ormi://channel/%s%d" % (kind[0], n)
            since, _ = svc.mark()
            t0, life, status = timed(argvs[kind](link), env, cwd, err)
            if status != 0:
                with open(err_path, "rb") as fh:
                    raise RuntimeError("%s exited %d: %s" % (kind, status, fh.read()[-2000:].decode(errors="replace")))
            req = svc.wait_request(event_report(link), timeout=30, since=since)
            return life, (req.time - t0) * 1000.0

        for kind in ("shell", "bare"):  # warm-up, not counted
            one(kind, 0)
        for i in range(1, runs + 1):
            order = ("shell", "bare") if i % 2 else ("bare", "shell")
            for kind in order:
                life, page = one(kind, i)
                results[kind]["life"].append(life)
                results[kind]["page"].append(page)
        # The test build's hook that fails the context thread ends the process
        # (status 101) right after the program has loaded and built its context.
        for _ in range(max(5, runs // 2)):
            _, life, status = timed([shell_bin], dict(env, ORMI_TEST_FAIL_CONTEXT="1"), cwd, err)
            if status != 101:
                floor = []
                break
            floor.append(life)
        err.close()
        if not first.alive():
            raise RuntimeError("the first instance died during the run:\n" + first.tail())

    print("handoff: %d rounds; first instance answered every call" % runs)
    # Each round has one launch of each: their ratio is less moved by other work.
    benchlib.paired_ratio_line("handoff.process_lifetime", results["shell"]["life"], results["bare"]["life"],
                               LIFETIME_GOAL, "ms")
    benchlib.paired_ratio_line("handoff.launch_to_page_event", results["shell"]["page"], results["bare"]["page"],
                               None, "ms")
    if floor:
        print("INFO  shell process that ends right after loading and building its context: %s" % spread(floor),
              flush=True)
        print("INFO  shell lifetime beyond that (display, web context, handoff, exit): %.1f ms"
              % (statistics.median(results["shell"]["life"]) - statistics.median(floor)), flush=True)


if __name__ == "__main__":
    main()
