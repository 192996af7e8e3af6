"""Shared pieces of the shell benchmarks' Python drivers: the end-to-end harness
on sys.path, memory of a process tree, and the summary lines.

Every driver prints one line per compared quantity that starts with "RATIO",
the shell's figure divided by the baseline's, so that bench/run-all.sh can
collect them. Where the two sides ran in rounds (one run of each side per round,
so that other work on the machine hits both alike), the figure is the median of
the per-round ratios, shown with their minimum and maximum:

    RATIO startup.time_to_page_nowait 1.052 (goal <= 1.10) per-round [0.981..1.140] of 10; shell 297.0 ms, baseline 281.3 ms
"""

import os
import re
import statistics
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.abspath(os.path.join(HERE, "..", ".."))
E2E = os.path.join(REPO, "tests", "e2e")
if E2E not in sys.path:
    sys.path.insert(0, E2E)

import web_processes  # noqa: E402  (tests/e2e: the /proc walk the tests use too)


def need_env(*names):
    missing = [n for n in names if not os.environ.get(n)]
    if missing:
        sys.exit("%s: set %s (the bench_* targets do)" % (os.path.basename(sys.argv[0]), ", ".join(missing)))
    return [os.environ[n] for n in names]


# ---- processes and memory --------------------------------------------------------------

def _status_fields(pid):
    out = {}
    try:
        with open("/proc/%d/status" % pid) as fh:
            for line in fh:
                key, _, value = line.partition(":")
                out[key] = value.strip()
    except OSError:
        pass
    return out


def _kib(text):
    return int(text.split()[0]) if text else 0


def children_map():
    """{ppid: [pid, ...]} for every process visible now."""
    return {ppid: [pid for pid, _ in kids] for ppid, kids in web_processes.children().items()}


def tree(root):
    """root and all its descendants that are alive now."""
    kids = children_map()
    out, todo = [], [root]
    while todo:
        pid = todo.pop()
        out.append(pid)
        todo.extend(kids.get(pid, []))
    return out


def rollup_kib(pid):
    """(PSS, anonymous) resident memory from smaps_rollup (both 0 once the process is gone)."""
    pss = anon = 0
    try:
        with open("/proc/%d/smaps_rollup" % pid) as fh:
            for line in fh:
                if line.startswith("Pss:"):
                    pss = int(line.split()[1])
                elif line.startswith("Anonymous:"):
                    anon = int(line.split()[1])
    except OSError:
        pass
    return pss, anon


def rss_kib(pid):
    return _kib(_status_fields(pid).get("VmRSS"))


def hwm_kib(pid):
    return _kib(_status_fields(pid).get("VmHWM"))


def reset_hwm(pid):
    """Resets the process's peak resident size (VmHWM) to its current size."""
    with open("/proc/%d/clear_refs" % pid, "w") as fh:
        fh.write("5")


def comm(pid):
    try:
        with open("/proc/%d/comm" % pid) as fh:
            return fh.read().strip()
    except OSError:
        return "?"


class TreeSampler:
    """Samples a process tree on a thread until stopped.

    peak_pss, peak_anon: the largest sums of PSS and of anonymous resident memory
              (the private memory: heaps, stacks and other memory of the programs'
              own, no files) over the tree seen in one sample (KiB); last_pss,
              last_anon: those sums in the last sample, taken by stop(). PSS divides
              library pages among every process on the machine that maps them (and
              a private count, USS, leaves them out only while another process maps
              them), so both move with whatever else runs; anonymous memory and RSS
              do not.
    last_anon_by_name: {process name: anonymous KiB} in the last sample (the
              program itself under "program").
    hwm_sum:  the sum, over every process ever seen in the tree, of its last
              VmHWM (its own peak RSS; shared pages count once per process).
    peak_rss_root: the largest VmRSS of the root alone.
    """

    def __init__(self, root, interval=0.05):
        self.root = root
        self.interval = interval
        self.peak_pss = self.last_pss = 0
        self.peak_anon = self.last_anon = 0
        self.peak_rss_root = 0
        self.last_anon_by_name = {}
        self.hwm = {}
        self.names = {}
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)

    def start(self):
        self._thread.start()
        return self

    def _sample(self):
        total = anonymous = 0
        by_name = {}
        for pid in tree(self.root):
            pss, anon = rollup_kib(pid)
            total += pss
            anonymous += anon
            h = hwm_kib(pid)
            if h:
                self.hwm[pid] = h
                self.names.setdefault(pid, comm(pid))
            name = "program" if pid == self.root else self.names.get(pid, "?")
            by_name[name] = by_name.get(name, 0) + anon
        self.last_pss, self.last_anon = total, anonymous
        self.last_anon_by_name = by_name
        self.peak_pss = max(self.peak_pss, total)
        self.peak_anon = max(self.peak_anon, anonymous)
        self.peak_rss_root = max(self.peak_rss_root, rss_kib(self.root))

    def _run(self):
        while not self._stop.is_set():
            self._sample()
            self._stop.wait(self.interval)

    def stop(self):
        self._stop.set()
        self._thread.join()
        self._sample()
        return self

    @property
    def hwm_sum(self):
        return sum(self.hwm.values())


def end_tree(proc, timeout=10.0):
    """Stops a harness Process and waits until none of its tree is left."""
    pids = tree(proc.pid)
    proc.stop(grace=2.0)
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if not any(os.path.exists("/proc/%d" % p) and _status_fields(p).get("State", "Z").split()[0] != "Z"
                   for p in pids):
            return
        time.sleep(0.02)
    raise TimeoutError("processes %r outlived their shell" % pids)


# ---- the page cache ----------------------------------------------------------------------

def mapped_files(pids):
    """The regular files that the processes `pids` map now (libraries, data, fonts)."""
    out = set()
    for pid in pids:
        try:
            with open("/proc/%d/maps" % pid) as fh:
                for line in fh:
                    parts = line.split(None, 5)
                    if len(parts) == 6 and parts[5].startswith("/"):
                        path = parts[5].strip()
                        if not path.endswith(" (deleted)") and os.path.isfile(path):
                            out.add(path)
        except OSError:
            pass
    return out


def files_below(folder):
    out = set()
    for root, _, names in os.walk(folder):
        for n in names:
            path = os.path.join(root, n)
            if os.path.isfile(path) and not os.path.islink(path):
                out.add(path)
    return out


def evict_from_page_cache(paths):
    """Asks the kernel to drop the cached pages of these files (written back first):
    posix_fadvise(DONTNEED), file by file, so that nothing else on the machine
    loses its cache. Pages that a running process maps stay, as they would with
    /proc/sys/vm/drop_caches."""
    for path in paths:
        try:
            fd = os.open(path, os.O_RDONLY)
        except OSError:
            continue
        try:
            try:
                os.fdatasync(fd)
            except OSError:
                pass
            os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
        except OSError:
            pass
        finally:
            os.close(fd)


def resident_share(paths):
    """(resident bytes, total bytes) of these files in the page cache (mincore, through
    util-linux's fincore)."""
    import subprocess
    paths = sorted(p for p in paths if os.path.isfile(p))
    resident = total = 0
    for i in range(0, len(paths), 200):
        out = subprocess.run(["fincore", "--bytes", "--noheadings", "--raw", "--output", "RES,SIZE"] + paths[i:i + 200],
                             stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True).stdout
        for line in out.splitlines():
            fields = line.split()
            if len(fields) == 2:
                resident += int(fields[0])
                total += int(fields[1])
    return resident, total


# ---- first paint -------------------------------------------------------------------------

def start_page_colour(rgb):
    """The start page's dark background (a gradient from #16161f to #0b0b10) near
    a corner; Xvfb's root weave is black or white and a bare web view is light."""
    r, g, b = rgb
    return 0 < max(r, g, b) <= 0x30 and b >= r and b >= g


class PaintWatcher:
    """Polls one pixel of the screen on a thread of its own (its own X
    connection) and notes when it first shows what `pred` accepts: the first
    frame of the start page in a window near the origin of a display without a
    window manager. The point lies inside the page whether the window sits at
    the origin (the bare program's) or below a frame of client-side decorations
    (the shell's), and away from the page's centred mark. `at` is that time
    (time.monotonic()), or None."""

    def __init__(self, display, point=(200, 200), pred=start_page_colour, interval=0.002):
        from harness.x11 import X11
        self.x = X11(display)
        self.point = point
        self.pred = pred
        self.interval = interval
        self.at = None
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)

    def start(self):
        self._thread.start()
        return self

    def _run(self):
        while not self._stop.is_set() and self.at is None:
            try:
                if self.pred(self.x.pixel(*self.point)):
                    self.at = time.monotonic()
                    return
            except Exception:  # noqa: BLE001  (a window going away mid-read)
                pass
            self._stop.wait(self.interval)

    def stop(self):
        self._stop.set()
        self._thread.join()
        self.x.close()
        return self


# ---- phases from the developer log ---------------------------------------------------------

PHASE_LINE = re.compile(r"^\[debug\] phase (\S+) (\d+)(?: (.*))?$")


def phases_of(stderr_text):
    """[(name, seconds on the monotonic clock, detail)] from "[debug] phase" lines
    (the shell's ORMI_LOG=debug and ormi_bench_bare_webview --phases)."""
    out = []
    for line in stderr_text.splitlines():
        m = PHASE_LINE.match(line)
        if m:
            out.append((m.group(1), int(m.group(2)) / 1e6, m.group(3) or ""))
    return out


def flow_phases(log, label, target, since=None):
    """The start-up milestones of the web view `label` from phases_of(...), as
    {name: seconds}: the window, the first document (committed, loaded), the
    probe of `target` (sent, answered), and `target` itself (navigation
    started, committed, loaded). A view that loads `target` directly has no
    probe. `since`: ignore lines before this time."""
    out = {}
    first_doc = True
    for name, t, detail in log:
        if since is not None and t < since:
            continue
        words = detail.split(" ")
        if not words or words[0] != label:
            if name in ("program-started", "handoff-checked", "shell-library-opened", "library-loaded",
                        "context-built", "toolkit-initialized", "web-context-built") \
                    and name not in out:
                out[name] = t
            continue
        uri = words[1] if len(words) > 1 else ""
        is_target = uri.split("?")[0] == target
        if name == "window-created" and "window" not in out:
            out["window"] = t
        elif name == "load-started" and "probe answered" in out and "navigation started" not in out:
            out["navigation started"] = t
        elif name == "load-committed":
            if first_doc:
                out["page committed"] = t
            if is_target and "target committed" not in out:
                out["target committed"] = t
        elif name == "load-finished":
            if first_doc:
                out["page loaded"] = t
                first_doc = False
            if is_target and "target loaded" not in out:
                out["target loaded"] = t
        elif name == "resource-started" and is_target and words[-1] == "HEAD" and "probe sent" not in out:
            out["probe sent"] = t
        elif name in ("resource-finished", "resource-failed") and is_target and "probe sent" in out \
                and "probe answered" not in out:
            out["probe answered"] = t
    return out


def phase_table(title, order, per_kind, kinds):
    """Prints one row per phase, one column per kind: the median time (ms) of
    that phase over the runs, "-" where a kind has none. per_kind: {kind: [
    {phase: ms}, ...]}."""
    print(title)
    widths = [max(14, len(k) + 2) for k in kinds]
    print("  %-26s" % "phase" + "".join("%*s" % (w, k) for w, k in zip(widths, kinds)))
    for phase in order:
        cells = []
        for w, k in zip(widths, kinds):
            v = [r[phase] for r in per_kind.get(k, []) if phase in r]
            cells.append("%*.1f" % (w, statistics.median(v)) if v else "%*s" % (w, "-"))
        print("  %-26s" % phase + "".join(cells))


# ---- the web-process sandbox ----------------------------------------------------------

# The engine's own switch: with it the engine leaves its web processes unsandboxed
# whatever the program asks (the shell then still probes bubblewrap, off the
# start-up path).
NO_SANDBOX_ENV = {"WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS": "1"}


def bare_sandbox_args(shell_binary):
    """The bare program's arguments to turn the sandbox on as the shell does: the
    same probe (it stays off where the shell's would) and the same folder made
    readable inside it (the shell's web-extension folder, <prefix>/lib/<package>/web-extensions)."""
    prefix = os.path.dirname(os.path.dirname(os.path.abspath(shell_binary)))
    return ["--sandbox", "--sandbox-path", os.path.join(prefix, "lib", "ormi-desktop", "web-extensions")]


def sandboxed(process_names):
    """Whether a process tree's names (TreeSampler.names) show the sandbox at work."""
    return any(n in ("bwrap", "xdg-dbus-proxy") for n in process_names)


# ---- the shell's start page ------------------------------------------------------------

START_PAGE_WAIT = "setTimeout(probe, 350)"
START_PAGE_DELAY_MS = 350.0


def start_page_path(fixtures):
    """The build's start page, with the service origin filled in: the page the
    shell shows, which the bare same-flow baseline serves unchanged (connection
    hint included) from its own scheme."""
    return os.path.join(fixtures, "..", "generated", "config", "splash", "index.html")


def instant_start_page(fixtures, path):
    """Writes a copy of the build's start page that probes the service at its load
    event instead of 350 ms later (the shell takes it through ORMI_TEST_START_PAGE,
    the bare program through --start-page); returns `path`."""
    with open(start_page_path(fixtures)) as fh:
        page = fh.read()
    if START_PAGE_WAIT not in page:
        sys.exit("the start page no longer has %r; update benchlib.instant_start_page" % START_PAGE_WAIT)
    with open(path, "w") as fh:
        fh.write(page.replace(START_PAGE_WAIT, "probe()"))
    return path


# ---- summaries --------------------------------------------------------------------------

def spread(values, unit="", digits=1):
    """'median [min..max] unit' of a list of numbers."""
    f = "%%.%df" % digits
    return "%s [%s..%s]%s" % (f % statistics.median(values), f % min(values), f % max(values),
                             (" " + unit) if unit else "")


def per_round(shell, base):
    """The ratio of each round: shell[i] / base[i], both sides measured in round i."""
    if len(shell) != len(base):
        raise ValueError("per_round: %d shell figures against %d baseline figures" % (len(shell), len(base)))
    return [a / b for a, b in zip(shell, base)]


def ratio_line(name, shell, base, goal=None, unit="", digits=1, paired=None):
    """The RATIO line. With `paired` (the per-round ratios, see per_round) the
    figure is their median, shown with their minimum and maximum; without, the
    ratio of the two sides' medians (for figures that have no rounds). The
    medians of each side follow."""
    f = "%%.%df" % digits
    if paired:
        r = statistics.median(paired)
        how = "per-round [%.3f..%.3f] of %d" % (min(paired), max(paired), len(paired))
    else:
        r = statistics.median(shell) / statistics.median(base)
        how = "ratio of medians"
    text = "RATIO %-34s %6.3f" % (name, r)
    if goal is not None:
        text += "  (goal <= %.2f)" % goal
    text += "  %s; shell %s %s, baseline %s %s" % (how, f % statistics.median(shell), unit,
                                                  f % statistics.median(base), unit)
    print(text, flush=True)
    return r


def paired_ratio_line(name, shell, base, goal=None, unit="", digits=1):
    """ratio_line over figures taken in rounds: shell[i] and base[i] from round i."""
    return ratio_line(name, shell, base, goal, unit, digits, paired=per_round(shell, base))


def mib(kib):
    return kib / 1024.0
