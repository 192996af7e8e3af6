#!/usr/bin/python3
"""Page call -> native -> resolved promise, in the real shell against a bare
WebKit script-message round trip, in one run.

    ORMI_BIN=<build>/bin/ormi-desktop ORMI_FIXTURES=<build>/fixtures \
    ORMI_BENCH_BARE=<build>/bin/ormi_bench_bare_webview \
        /usr/bin/python3 bench/bridge/bridge_bench.py [calls] [processes]

The same service page runs in both: in the shell it calls
__shell.invoke('plugin:app|version'); in the bare window (--bridge) it posts the
same JSON request text to a script message handler with reply, which answers
the JSON text {"ok":true,"value":"0.2.9"} that the page parses, as the shell's
page script does with its answers. The page times, with performance.now():
  sequential: `calls` calls, each awaited before the next;
  concurrent: `calls` calls issued at once, until Promise.all resolves.
Each process does a warm-up of 1000 calls, then 3 rounds of both. Processes
alternate shell, bare, shell, bare, ... in one harness session.
"""

import os
import statistics
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
import benchlib  # noqa: E402

import harness  # noqa: E402  (enters the private namespaces)
from harness import Session  # noqa: E402

ROUNDS = 3

PAGE = """
const shell = window.__shell;
const handler = !shell && window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.bench;
const bare = (cmd, args = {}) => handler.postMessage(JSON.stringify({cmd, args})).then((text) => {
  const answer = JSON.parse(text);
  if (answer.ok) return answer.value;
  throw answer.error;
});
const call = shell ? () => shell.invoke('plugin:app|version') : () => bare('plugin:app|version');
const N = %(calls)d;
(async () => {
  if (!shell && !handler) throw new Error('neither the shell bridge nor the bare handler is here');
  const value = await call();
  for (let i = 0; i < 1000; i++) await call();
  const seq = [], conc = [];
  for (let r = 0; r < %(rounds)d; r++) {
    let t = performance.now();
    for (let i = 0; i < N; i++) await call();
    seq.push(performance.now() - t);
    const calls = new Array(N);
    t = performance.now();
    for (let i = 0; i < N; i++) calls[i] = call();
    const values = await Promise.all(calls);
    conc.push(performance.now() - t);
    if (values.some((v) => v !== value)) throw new Error('a concurrent call answered something else');
  }
  await report({kind: 'bridge-bench', who: shell ? 'shell' : 'bare', value, seq, conc});
})().catch((e) => report({kind: 'bridge-bench-error', error: String(e && e.message || e)}));
"""


def run_one(s, svc, argv, name):
    _, since = svc.mark()
    proc = s.spawn(argv, name=name)
    try:
        r = svc.wait_report(lambda r: r.get("kind", "").startswith("bridge-bench"), timeout=120, since=since)
    finally:
        benchlib.end_tree(proc)
    if r["kind"] != "bridge-bench":
        sys.exit("bridge_bench.py: the page failed in %s: %s" % (name, r["error"]))
    if r["value"] != "0.2.9":
        sys.exit("bridge_bench.py: %s answered %r" % (name, r["value"]))
    return r


def main():
    calls = int(sys.argv[1]) if len(sys.argv) > 1 else 10000
    processes = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    bare_bin, = benchlib.need_env("ORMI_BENCH_BARE")
    cert = os.path.join(harness.fixtures_dir(), "tls", "cert.pem")
    argvs = {"shell": [harness.shell_binary()],
             "bare": [bare_bin, "--bridge", "--url", harness.SERVICE_ORIGIN + "/app", "--cert", cert]}
    # Per call, in microseconds.
    us = {k: {"seq": [], "conc": []} for k in argvs}
    with Session() as s:
        svc = s.service()
        svc.page("/app", PAGE % {"calls": calls, "rounds": ROUNDS})
        for i in range(processes):
            for kind in ("shell", "bare") if i % 2 == 0 else ("bare", "shell"):
                r = run_one(s, svc, argvs[kind], "%s-%d" % (kind, i))
                for mode in ("seq", "conc"):
                    us[kind][mode] += [ms * 1000.0 / calls for ms in r[mode]]

    print("bridge round trip, page -> native -> resolved promise, %d calls per round, %d rounds x %d processes each;"
          " us per call, median [min..max]" % (calls, ROUNDS, processes))
    for kind in argvs:
        print("  %-5s sequential %s   concurrent %s   (%.0f / %.0f calls/s)"
              % (kind, benchlib.spread(us[kind]["seq"], "us", 2), benchlib.spread(us[kind]["conc"], "us", 2),
                 1e6 / statistics.median(us[kind]["seq"]), 1e6 / statistics.median(us[kind]["conc"])))
    benchlib.ratio_line("bridge.sequential_round_trip", us["shell"]["seq"], us["bare"]["seq"], 1.2, "us", 2)
    benchlib.ratio_line("bridge.concurrent_round_trip", us["shell"]["conc"], us["bare"]["conc"], 1.2, "us", 2)


if __name__ == "__main__":
    main()
