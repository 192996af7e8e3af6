#!/usr/bin/python3
"""How long the shell's main loop stands still while a bus peer floods it with
handoffs, against the same shell left alone for as long, in one run.

    ORMI_BIN=<build>/bin/ormi-desktop ORMI_FIXTURES=<build>/fixtures \\
        /usr/bin/python3 bench/handoff/flood_bench.py [rounds] [calls]

One shell (test build, end-to-end harness namespaces) runs with its main-loop
probe (ORMI_TEST_MAIN_LOOP_LOG: every gap between its ticks at the priority of
drawing) on a page that counts "ormi-deeplink" events and keeps a bridge
heartbeat going. Each round, in alternating order:

  flood  `calls` ExecuteCallback calls with links (default 50,000), no replies
         wanted, from one connection, until the page has had every event;
  idle   the shell left alone for as long as the last flood took.

Printed: the RATIO of the longest main-loop stall, flood / idle (medians over
the rounds), and RESULT lines with the longest stall of each flood (goal: none
over 100 ms) and the page's longest wait for a bridge answer.
"""

import os
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "e2e"))
sys.path.insert(0, os.path.join(HERE, "..", "common"))

import harness  # noqa: E402  (enters the private namespaces)
from benchlib import ratio_line  # noqa: E402
from harness import Session  # noqa: E402
from test_single_instance import (BUS_NAME, FLOOD_PAGE, _connect, main_loop_stalls,  # noqa: E402
                                  send_handoff)

STALL_GOAL_MS = 100


def main():
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 3
    calls = int(sys.argv[2]) if len(sys.argv) > 2 else 50000
    flood_worst, idle_worst, page_worst = [], [], []
    with Session(wm=True) as s:
        svc = s.service()
        svc.page("/app", FLOOD_PAGE)
        probe = os.path.join(s.dir, "main-loop.log")
        shell = s.start_shell(env={"ORMI_TEST_MAIN_LOOP_LOG": probe})
        svc.wait_report({"kind": "loaded"}, timeout=30)
        s.bus.wait_name(BUS_NAME, timeout=10)
        conn = _connect(s.bus_address)
        last = 5.0

        def flood():
            _, since = svc.mark()
            send_handoff(conn, "ormi://channel/flood-start")
            svc.wait_report({"kind": "beating"}, timeout=30, since=since)
            start = time.monotonic()
            for i in range(calls):
                send_handoff(conn, "ormi://channel/f%d" % i)
            send_handoff(conn, "ormi://channel/flood-end")
            conn.flush_sync(None)
            report = svc.wait_report({"kind": "flood"}, timeout=600, since=since)
            end = time.monotonic()
            if report["count"] != calls or report["in_order"] != calls:
                raise RuntimeError("links lost or out of order: %r" % report)
            flood_worst.append(max(main_loop_stalls(probe, start, end) or [0.0]))
            page_worst.append(report["worst_ms"])
            return end - start

        def idle(duration):
            start = time.monotonic()
            time.sleep(duration)  # the measurement itself: the shell left alone
            idle_worst.append(max(main_loop_stalls(probe, start, time.monotonic()) or [0.0]))

        for i in range(rounds):
            if i % 2:
                idle(last)
                last = flood()
            else:
                last = flood()
                idle(last)
        conn.close_sync(None)
        if not shell.alive():
            raise RuntimeError("the shell died during the run:\n" + shell.tail())

    print("handoff flood: %d rounds of %d calls" % (rounds, calls))
    # Stalls below the probe's 10 ms threshold are not written down: count them as 10 ms.
    ratio_line("handoff_flood.longest_main_loop_stall", [max(v, 10.0) for v in flood_worst],
               [max(v, 10.0) for v in idle_worst], unit="ms")
    print("RESULT handoff_flood.longest_main_loop_stall_ms %.0f  (goal <= %d)  rounds %s"
          % (max(flood_worst), STALL_GOAL_MS, ", ".join("%.0f" % v for v in flood_worst)), flush=True)
    print("RESULT handoff_flood.longest_page_bridge_wait_ms %.0f  rounds %s"
          % (max(page_worst), ", ".join("%d" % v for v in page_worst)), flush=True)


if __name__ == "__main__":
    main()
