#!/usr/bin/python3
"""Auxiliary windows and page events in the real shell against a bare WebKit
program doing the same, in one run.

    ORMI_BIN=<build>/bin/ormi-desktop ORMI_FIXTURES=<build>/fixtures \
    ORMI_BENCH_BARE=<build>/bin/ormi_bench_bare_webview \
        /usr/bin/python3 bench/windows/windows_bench.py [opens] [paced emits] [burst] [rounds]

One service page runs in every window of both programs.
  Opening: the main window's page asks for a new window (shell:
    plugin:ormi-window|new_window; bare: a script message on which the program
    creates a GtkWindow + WebKitWebView on URL?aux=N) and waits until the new
    window's page has had its load event; the time is from the request to that
    load event. The new window then closes itself and the next opening follows
    300 ms later.
  Fan-out: two auxiliary windows stay open; 10 listeners (4 in main, 3 in each
    auxiliary window) listen to one event (shell: __shell.event.listen; bare: a
    listen message, and the program calls window.__bareReceive once per listener
    with webkit_web_view_evaluate_javascript). Main emits (shell:
    __shell.event.emit; bare: an emit message):
      paced: one event every 10 ms; the latency of a delivery is the time from the
        emit call to that listener's handler;
      burst: events issued at once (five bursts a process); the time per event is
        from the first emit call to the last listener's handler for the last
        event, divided by the count.
Windows talk to each other for coordination only through a BroadcastChannel.
Time stamps cross processes, so they are Date.now() (whole milliseconds): the
paced latency is the mean over all deliveries, which that rounding does not bias.

Auxiliary windows of the shell open on its start page, which waits 350 ms,
probes /app and replaces itself with it. So besides "bare" (a new window on /app
directly) the baseline "bare-flow" does the same: its new windows open on the
shell's very start page (its connection hint included) served from a custom
scheme. "shell-nowait" and "bare-flow-nowait" use a copy of that page that does
not wait 350 ms before its probe (the shell through the test build's
ORMI_TEST_START_PAGE hook). The shell's later windows run in the main window's
web process (related views), so the bare program's do too (--share-process);
"bare-own-process" shows the bare program with a web process per window, the
engine's default. Rounds: each runs one process of each kind, in an order
rotated from round to round, in one harness session; a round's figure of a
kind is the median of its openings (or deliveries), and every RATIO line is
the median of the per-round ratios, with their minimum and maximum. Then one
more process of each kind with the developer log on (the shell's
ORMI_LOG=debug, the bare program's --phases) gives the phases of each opening,
in ms after its window was created (median over the openings).

The shell runs its web processes in the engine's sandbox where the host can, so
the bare kinds turn it on the same way (--sandbox). "shell-nosandbox"
(the engine's WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1), "bare-nosandbox" and
"bare-flow-nosandbox" give the openings with the sandbox off everywhere.
"""

import os
import statistics
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
import benchlib  # noqa: E402

import harness  # noqa: E402  (enters the private namespaces)
from harness import Session  # noqa: E402

KINDS = ("shell", "bare", "bare-flow", "shell-nowait", "bare-flow-nowait", "bare-own-process", "shell-nosandbox",
         "bare-nosandbox", "bare-flow-nosandbox")
BURSTS = 5
WAIT = benchlib.START_PAGE_DELAY_MS
PHASES = ("window", "page committed", "page loaded", "probe sent", "probe answered", "navigation started",
          "target committed", "target loaded")

PAGE = """
const shell = window.__shell;
const h = !shell && window.webkit && window.webkit.messageHandlers;
const params = new URLSearchParams(location.search);
const label = shell ? shell.window.label : window.__bareLabel;
const isMain = label === 'main';
const bc = new BroadcastChannel('ormi-bench');
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const EVENT = 'bench:fan';

const bareHandlers = new Map();
let bareNext = 1;
window.__bareReceive = (id, payload) => { const f = bareHandlers.get(id); if (f) f({event: EVENT, payload}); };
const api = shell ? {
  open: () => shell.invoke('plugin:ormi-window|new_window'),
  close: () => shell.window.close(),
  listen: (fn) => shell.event.listen(EVENT, fn),
  emit: (payload) => shell.event.emit(EVENT, payload),
} : {
  open: () => h.open.postMessage(''),
  close: () => h.close.postMessage(''),
  listen: (fn) => { const id = bareNext++; bareHandlers.set(id, fn); return h.listen.postMessage({event: EVENT, id}); },
  emit: (payload) => h.emit.postMessage({event: EVENT, payload}),
};

// Deliveries seen by this window's listeners.
const seen = {paced: [], burstEnd: [], burstCount: []};
function listener(e) {
  const t = Date.now();
  const p = e.payload;
  if (p.burst !== undefined) {
    seen.burstCount[p.burst] = (seen.burstCount[p.burst] || 0) + 1;
    if (p.last) seen.burstEnd[p.burst] = t;
  } else {
    seen.paced.push(t - p.t);
  }
}
async function addListeners(n) { for (let i = 0; i < n; i++) await api.listen(listener); }

function next(pred) {
  return new Promise((resolve) => {
    const on = (m) => { if (pred(m.data)) { bc.removeEventListener('message', on); resolve(m.data); } };
    bc.addEventListener('message', on);
  });
}

function whenLoaded(fn) {
  if (document.readyState === 'complete') fn(); else addEventListener('load', fn, {once: true});
}

if (!isMain) {
  bc.addEventListener('message', async (m) => {
    const d = m.data;
    if (d.kind === 'close' && d.label === label) api.close();
    if (d.kind === 'fan-setup') { await addListeners(d.listeners); bc.postMessage({kind: 'fan-ready', label}); }
    if (d.kind === 'fan-collect') bc.postMessage(Object.assign({kind: 'fan-result', label}, seen));
  });
  whenLoaded(() => bc.postMessage({kind: 'aux-loaded', label, t: Date.now()}));
} else whenLoaded(async () => {
  try {
    await sleep(300);
    const opens = [];
    for (let i = 0; i < %(opens)d; i++) {
      const loaded = next((d) => d.kind === 'aux-loaded');
      const t0 = Date.now();
      await api.open();
      const m = await loaded;
      opens.push(m.t - t0);
      bc.postMessage({kind: 'close', label: m.label});
      await sleep(300);
    }
    const aux = [];
    for (let i = 0; i < 2; i++) {
      const loaded = next((d) => d.kind === 'aux-loaded');
      await api.open();
      aux.push((await loaded).label);
    }
    const ready = Promise.all(aux.map((l) => next((d) => d.kind === 'fan-ready' && d.label === l)));
    bc.postMessage({kind: 'fan-setup', listeners: 3});
    await addListeners(4);
    await ready;
    await sleep(200);
    for (let i = 0; i < %(paced)d; i++) {
      api.emit({seq: i, t: Date.now()});
      await sleep(10);
    }
    await sleep(300);
    const B = %(burst)d;
    const burstStart = [];
    for (let k = 0; k < %(bursts)d; k++) {
      burstStart.push(Date.now());
      for (let i = 0; i < B; i++) api.emit({seq: i, burst: k, last: i === B - 1});
      await sleep(Math.max(1000, B * 4));
    }
    const results = Promise.all(aux.map((l) => next((d) => d.kind === 'fan-result' && d.label === l)));
    bc.postMessage({kind: 'fan-collect'});
    const windows = [Object.assign({label}, seen)].concat(await results);
    await report({kind: 'windows-bench', opens, burstStart, windows});
  } catch (e) {
    report({kind: 'windows-bench-error', error: String(e && e.message || e)});
  }
});
"""


def open_phases(stderr_text, opens):
    """{phase: [ms after the window was created, one per opening]} of aux-1..aux-<opens>."""
    log = benchlib.phases_of(stderr_text)
    out = {}
    for n in range(1, opens + 1):
        p = benchlib.flow_phases(log, "aux-%d" % n, harness.SERVICE_ORIGIN + "/app")
        if "window" not in p:
            continue
        for k in PHASES:
            if k in p:
                out.setdefault(k, []).append((p[k] - p["window"]) * 1000.0)
    return out


def run_one(s, svc, argv, env, name, paced, burst, opens):
    _, since = svc.mark()
    proc = s.spawn(argv, env=env, name=name)
    try:
        r = svc.wait_report(lambda r: r.get("kind", "").startswith("windows-bench"), timeout=150, since=since)
        # The two auxiliary windows of the fan-out are still open.
        web = sum(1 for pid in benchlib.tree(proc.pid) if benchlib.comm(pid).startswith("WebKitWebProces"))
    finally:
        benchlib.end_tree(proc)
    phases = open_phases(proc.stderr(), opens)
    if r["kind"] != "windows-bench":
        sys.exit("windows_bench.py: the page failed in %s: %s" % (name, r["error"]))
    windows = r["windows"]
    listeners = {"main": 4}
    for w in windows:
        want = listeners.get(w["label"], 3)
        if len(w["paced"]) != want * paced or w["burstCount"] != [want * burst] * BURSTS:
            sys.exit("windows_bench.py: %s: %s heard %d paced and %s burst events, not %d and %d per burst"
                     % (name, w["label"], len(w["paced"]), w["burstCount"], want * paced, want * burst))
    deliveries = [x for w in windows for x in w["paced"]]
    bursts = [(max(w["burstEnd"][k] for w in windows) - r["burstStart"][k]) * 1000.0 / burst for k in range(BURSTS)]
    if os.environ.get("ORMI_BENCH_VERBOSE"):
        print(name, "burst ends per window (ms after start):", [[w["label"]] + [w["burstEnd"][k] - r["burstStart"][k] for k in range(BURSTS)] for w in windows])
    return {"opens": r["opens"], "latency": [statistics.mean(deliveries)], "burst": bursts, "phases": phases,
            "web_processes": web}


def main():
    opens = int(sys.argv[1]) if len(sys.argv) > 1 else 6
    paced = int(sys.argv[2]) if len(sys.argv) > 2 else 200
    burst = int(sys.argv[3]) if len(sys.argv) > 3 else 500
    rounds = int(sys.argv[4]) if len(sys.argv) > 4 else 3
    bare_bin, = benchlib.need_env("ORMI_BENCH_BARE")
    cert = os.path.join(harness.fixtures_dir(), "tls", "cert.pem")
    res = {k: {"opens": [], "latency": [], "burst": []} for k in KINDS}
    # Per round: the median of each figure of that round's process.
    per_round = {k: {"opens": [], "latency": [], "burst": []} for k in KINDS}
    web = {}
    phases = {}
    with Session() as s:
        svc = s.service()
        svc.page("/app", PAGE % {"opens": opens, "paced": paced, "burst": burst, "bursts": BURSTS})
        page = benchlib.start_page_path(harness.fixtures_dir())
        nowait = benchlib.instant_start_page(harness.fixtures_dir(), os.path.join(s.tmp_dir, "start-nowait.html"))
        own_off = [bare_bin, "--windows", "--url", harness.SERVICE_ORIGIN + "/app", "--cert", cert]
        bare_off = own_off + ["--share-process"]
        bare = bare_off + benchlib.bare_sandbox_args(harness.shell_binary())
        how = {
            "shell-nosandbox": ([harness.shell_binary()], dict(benchlib.NO_SANDBOX_ENV), {"ORMI_LOG": "debug"}),
            "bare-nosandbox": (bare_off, None, ["--phases"]),
            "bare-flow-nosandbox": (bare_off + ["--start-page", page], None, ["--phases"]),
            "shell": ([harness.shell_binary()], {}, {"ORMI_LOG": "debug"}),
            "bare": (bare, None, ["--phases"]),
            "bare-flow": (bare + ["--start-page", page], None, ["--phases"]),
            "shell-nowait": ([harness.shell_binary()], {"ORMI_TEST_START_PAGE": nowait}, {"ORMI_LOG": "debug"}),
            "bare-flow-nowait": (bare + ["--start-page", nowait], None, ["--phases"]),
            "bare-own-process": (own_off + benchlib.bare_sandbox_args(harness.shell_binary()), None, ["--phases"]),
        }

        def run(kind, name, trace):
            argv, env, extra = how[kind]
            if isinstance(extra, list):
                argv = argv + (extra if trace else [])
            elif trace:
                env = dict(env, **extra)
            return run_one(s, svc, argv, env, name, paced, burst, opens)

        n = len(KINDS)
        for i in range(rounds):
            for kind in KINDS[i % n:] + KINDS[:i % n]:
                r = run(kind, "%s-%d" % (kind, i), False)
                for key in res[kind]:
                    res[kind][key] += r[key]
                    per_round[kind][key].append(statistics.median(r[key]))
                web[kind] = r["web_processes"]
        for kind in KINDS:
            phases[kind] = [{k: statistics.median(v) for k, v in run(kind, kind + "-traced", True)["phases"].items()}]

    print("windows: open -> page loaded (%d opens x %d rounds), event fan-out to 10 listeners in 3 windows"
          " (%d paced emits, 5 bursts of %d); median [min..max]" % (opens, rounds, paced, burst))
    for kind in KINDS:
        r = res[kind]
        print("  %-19s open %s   paced delivery latency (mean) %s   burst %s per event   web processes with 3 windows: %d"
              % (kind, benchlib.spread(r["opens"], "ms", 0), benchlib.spread(r["latency"], "ms", 3),
                 benchlib.spread(r["burst"], "us", 1), web[kind]))
    benchlib.phase_table("phases of an opening (ms after the new window was created, median of %d openings, "
                         "one traced process of each)" % opens, PHASES, phases, KINDS)
    less = lambda v: [x - WAIT for x in v]  # noqa: E731
    pr = per_round
    for shell, nowait, direct, flow, flow_nowait, suffix in (
            ("shell", "shell-nowait", "bare", "bare-flow", "bare-flow-nowait", ""),
            ("shell-nosandbox", None, "bare-nosandbox", "bare-flow-nosandbox", None, "_nosandbox")):
        sh, ba, fl = pr[shell]["opens"], pr[direct]["opens"], pr[flow]["opens"]
        name = lambda n: "windows.%s%s" % (n, suffix)  # noqa: E731
        if nowait:
            benchlib.paired_ratio_line(name("open_to_loaded_nowait"), pr[nowait]["opens"], ba, 1.2, "ms", 0)
            benchlib.paired_ratio_line(name("open_to_loaded_nowait_vs_flow"), pr[nowait]["opens"],
                                       pr[flow_nowait]["opens"], None, "ms", 0)
        benchlib.paired_ratio_line(name("open_to_loaded_less_wait"), less(sh), ba, None, "ms", 0)
        benchlib.paired_ratio_line(name("open_to_loaded"), sh, ba, None, "ms", 0)
        benchlib.paired_ratio_line(name("open_to_loaded_vs_flow"), sh, fl, None, "ms", 0)
    benchlib.paired_ratio_line("windows.open_to_loaded_vs_own_process", pr["shell-nowait"]["opens"],
                               pr["bare-own-process"]["opens"], None, "ms", 0)
    benchlib.paired_ratio_line("windows.fanout_latency", pr["shell"]["latency"], pr["bare"]["latency"], None, "ms", 3)
    benchlib.paired_ratio_line("windows.fanout_burst_per_event", pr["shell"]["burst"], pr["bare"]["burst"], None,
                               "us", 1)

if __name__ == "__main__":
    main()
