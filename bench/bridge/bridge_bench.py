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
page script does with its answers. The page times, with performance.now(), per
round:
  callers: `calls` calls made by 1, 8 and 64 callers at once, each caller
    awaiting its call before making the next (1 caller: sequential calls);
  burst: `calls` calls issued at once, until Promise.all resolves.
Each process does a warm-up of 1000 calls, then 3 rounds. Processes alternate
shell, bare, bare, shell, ... in one harness session; round r of the shell's
i-th process is paired with round r of the bare program's i-th process, and
every RATIO line is the median of those paired ratios (with their minimum and
maximum).
"""

import os
import statistics
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
import benchlib  # noqa: E402

import harness  # noqa: E402  (enters the private namespaces)
from harness import Session  # noqa: E402

ROUNDS = 3

CALLERS = (1, 8, 64)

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
const CALLERS = %(callers)s;
async function callers(c) {
  let left = N;
  const one = async () => { while (left > 0) { left--; if (await call() !== value) throw new Error('wrong answer'); } };
  const t = performance.now();
  await Promise.all(Array.from({length: c}, one));
  return performance.now() - t;
}
let value;
(async () => {
  if (!shell && !handler) throw new Error('neither the shell bridge nor the bare handler is here');
  value = await call();
  for (let i = 0; i < 1000; i++) await call();
  const by = {}, burst = [];
  for (const c of CALLERS) by[c] = [];
  for (let r = 0; r < %(rounds)d; r++) {
    for (const c of CALLERS) by[c].push(await callers(c));
    const calls = new Array(N);
    const t = performance.now();
    for (let i = 0; i < N; i++) calls[i] = call();
    const values = await Promise.all(calls);
    burst.push(performance.now() - t);
    if (values.some((v) => v !== value)) throw new Error('a concurrent call answered something else');
  }
  await report({kind: 'bridge-bench', who: shell ? 'shell' : 'bare', value, by, burst});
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
    modes = ["callers_%d" % c for c in CALLERS] + ["burst"]
    # Per call, in microseconds, in the order of the rounds (process by process).
    us = {k: {m: [] for m in modes} for k in argvs}
    with Session() as s:
        svc = s.service()
        svc.page("/app", PAGE % {"calls": calls, "rounds": ROUNDS, "callers": list(CALLERS)})
        for i in range(processes):
            for kind in ("shell", "bare") if i % 2 == 0 else ("bare", "shell"):
                r = run_one(s, svc, argvs[kind], "%s-%d" % (kind, i))
                for c in CALLERS:
                    us[kind]["callers_%d" % c] += [ms * 1000.0 / calls for ms in r["by"][str(c)]]
                us[kind]["burst"] += [ms * 1000.0 / calls for ms in r["burst"]]

    print("bridge round trip, page -> native -> resolved promise, %d calls per round, %d rounds x %d processes each;"
          " us per call, median [min..max]" % (calls, ROUNDS, processes))
    for kind in argvs:
        print("  %-5s " % kind + "   ".join("%s %s (%.0f calls/s)" % (m, benchlib.spread(us[kind][m], "us", 2),
                                                                       1e6 / statistics.median(us[kind][m]))
                                            for m in modes))
    for c in CALLERS:
        m = "callers_%d" % c
        benchlib.paired_ratio_line("bridge.round_trip_%d_caller%s" % (c, "" if c == 1 else "s"), us["shell"][m],
                                   us["bare"][m], 1.10 if c == 64 else 1.2, "us", 2)
    benchlib.paired_ratio_line("bridge.burst_round_trip", us["shell"]["burst"], us["bare"]["burst"], None, "us", 2)

if __name__ == "__main__":
    main()
