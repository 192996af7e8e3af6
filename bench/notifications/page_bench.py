#!/usr/bin/python3
"""Page call -> Notify received, in the real shell, against a bare `gdbus call`
of Notify on the same bus and server in the same run.

    ORMI_BIN=<build>/bin/ormi-desktop ORMI_FIXTURES=<build>/fixtures \
    ORMI_BENCH_NOTIFY_SERVER=<build>/bin/ormi_bench_notify_server \
        /usr/bin/python3 bench/notifications/page_bench.py [burst] [paced samples]

The world (Xvfb, private session bus, the HTTPS stand-in service) is the
end-to-end harness's. A service page calls plugin:ormi-notify|notify, putting
the wall-clock time of each call in the body; the server notes the wall-clock
time of each arrival. Latency: paced calls, one every 5 ms. Throughput: a burst
of calls issued at once, from the first call to the last arrival.
"""

import os
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "e2e"))

import harness  # noqa: E402  (enters private namespaces)
from harness import Session, wait_until  # noqa: E402

PAGE = """
const shell = window.__shell;
const now = () => performance.timeOrigin + performance.now();
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const notify = (title, t) => shell.invoke('plugin:ormi-notify|notify', {title, body: String(t)});
(async () => {
  for (let i = 0; i < 20; i++) await notify('warm ' + i, now());
  await sleep(200);
  const roundTrips = [];
  for (let i = 0; i < %(paced)d; i++) {
    const t = now();
    await notify('paced ' + i, t);
    roundTrips.push(now() - t);
    await sleep(5);
  }
  await sleep(200);
  const calls = [];
  const start = now();
  for (let i = 0; i < %(burst)d; i++) calls.push(notify('burst ' + i, now()));
  await Promise.all(calls);
  await report({kind: 'bench', start, resolved: now(), roundTrips});
})().catch((e) => report({kind: 'bench-error', error: String(e)}));
"""


def arrivals(server):
    """{summary: (arrival ms, body)} from the server's output lines."""
    out = {}
    for line in server.stdout().splitlines():
        parts = line.split("\t")
        if len(parts) == 3:
            out[parts[1]] = (int(parts[0]) / 1000.0, parts[2])
    return out


def pct(values, p):
    values = sorted(values)
    return values[min(len(values) - 1, int(round(p * (len(values) - 1))))]


def gdbus_notify(session, summary):
    session.gdbus("call", "--session", "--dest", "org.freedesktop.Notifications",
                  "--object-path", "/org/freedesktop/Notifications",
                  "--method", "org.freedesktop.Notifications.Notify",
                  "ormi-desktop", "0", "ormi-desktop", summary, "body", "[]", "{}", "--", "-1")


def main():
    burst = int(sys.argv[1]) if len(sys.argv) > 1 else 1000
    paced = int(sys.argv[2]) if len(sys.argv) > 2 else 200
    server_bin = os.environ.get("ORMI_BENCH_NOTIFY_SERVER")
    if not server_bin:
        sys.exit("page_bench.py: set ORMI_BENCH_NOTIFY_SERVER to the built ormi_bench_notify_server")
    with Session() as s:
        svc = s.service()
        server = s.spawn([server_bin], name="notify-server")
        server.wait_output("ready", timeout=15, stream="stdout")
        svc.page("/app", PAGE % {"burst": burst, "paced": paced})
        s.start_shell()
        result = svc.wait_report(lambda r: r.get("kind", "").startswith("bench"), timeout=120)
        if result["kind"] != "bench":
            sys.exit("the bench page failed: %s" % result)
        wait_until(lambda: ("burst %d" % (burst - 1)) in arrivals(server), timeout=60, message="the burst")
        got = arrivals(server)
        page_latency = [got["paced %d" % i][0] - float(got["paced %d" % i][1]) for i in range(paced)]
        last_burst = max(got["burst %d" % i][0] for i in range(burst))
        page_rate = burst / ((last_burst - result["start"]) / 1000.0)
        resolved_rate = burst / ((result["resolved"] - result["start"]) / 1000.0)

        gdbus_samples = max(1, paced // 4)
        gdbus_latency = []
        for i in range(gdbus_samples):
            summary = "gdbus paced %d" % i
            start = time.time() * 1000.0
            gdbus_notify(s, summary)
            arrived = wait_until(lambda: arrivals(server).get(summary), timeout=10, message=summary)
            gdbus_latency.append(arrived[0] - start)
        start = time.time() * 1000.0
        for i in range(burst):
            gdbus_notify(s, "gdbus burst %d" % i)
        wait_until(lambda: ("gdbus burst %d" % (burst - 1)) in arrivals(server), timeout=60)
        got = arrivals(server)
        gdbus_rate = burst / ((max(got["gdbus burst %d" % i][0] for i in range(burst)) - start) / 1000.0)

    print("page call -> Notify received, shell %s (%d paced samples, bursts of %d)"
          % (os.path.basename(harness.shell_binary()), paced, burst))
    print("%-34s %10s %8s %12s" % ("", "median ms", "p95 ms", "notes/s"))
    print("%-34s %10.3f %8.3f %12.0f" % ("shell: page call -> Notify", statistics.median(page_latency),
                                         pct(page_latency, 0.95), page_rate))
    print("%-34s %10.3f %8.3f %12.0f" % ("shell: page call -> resolved", statistics.median(result["roundTrips"]),
                                         pct(result["roundTrips"], 0.95), resolved_rate))
    print("%-34s %10.3f %8.3f %12.0f" % ("gdbus call (reference)", statistics.median(gdbus_latency),
                                         pct(gdbus_latency, 0.95), gdbus_rate))
    print("latency vs gdbus: %.3f (lower is better); throughput vs gdbus: %.1fx"
          % (statistics.median(page_latency) / statistics.median(gdbus_latency), page_rate / gdbus_rate))


if __name__ == "__main__":
    main()
