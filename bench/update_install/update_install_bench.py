#!/usr/bin/python3
"""Download + verify of large releases through the real shell, against `curl -o` +
`minisign -V` of the same file from the same server, in one run; the shell's memory during it;
and its install against `cp`.

    ORMI_BIN=<build>/bin/ormi-desktop ORMI_FIXTURES=<build>/fixtures \
        /usr/bin/python3 bench/update_install/update_install_bench.py [MiB,MiB,...] [rounds]

Defaults: releases of 600 and 2048 MiB, 3 rounds each. The stand-in service (HTTPS on
loopback, the build's throwaway certificate) streams a random release, signed with the fixture
minisign key as packaging/release.sh signs, from a file, and a manifest that announces it. In
each round, in alternating order:
  shell: a service page in the running shell calls __shell.services.updater.check(), then
    update.download(fn) (the download to its file and the verification: "download+verify",
    timed in the page from the call to its answer), then update.install() (a rename of the
    verified file over the AppImage, with its fsyncs). The shell's VmRSS and RssAnon are read
    just before (idle), its peak RSS (VmHWM) is reset to that and both are also sampled every
    10 ms; the growth is the peak minus the idle value.
  baseline: curl -sS --cacert <cert> -o <file> <url>; minisign -Vq -p <key> -m <file> -x <sig>
    ("download+verify"); then cp <file> <target> and sync <target> (install, for comparison).
Each side first removes what its last round wrote (the shell's side puts the small old AppImage
back), so that both start with the same page cache to reuse: on a virtual machine whose memory
is initialised lazily, the side that must take fresh pages pays for that in every write.
The ratio is computed per round (shell / baseline of the same round) and its median, min and
max are shown. Goals: download+verify <= 1.05x the baseline, peak RSS growth <= 64 MiB at every
release size.
"""

import json
import os
import statistics
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
import benchlib  # noqa: E402

import harness  # noqa: E402  (enters the private namespaces)
import releases  # noqa: E402  (tests/e2e)
from agent import Agents  # noqa: E402
from harness import Session  # noqa: E402

PAGE_ROUND = """
const u = await __shell.services.updater.check();
if (!u) throw new Error('no update offered');
let events = 0, bytes = 0, started = null, finished = 0;
const t0 = performance.now();
await u.download((e) => {
  events++;
  if (e.event === 'Started') started = e.data.contentLength;
  if (e.event === 'Progress') bytes += e.data.chunkLength;
  if (e.event === 'Finished') finished = performance.now();
});
const t1 = performance.now();
await u.install();
const t2 = performance.now();
return {download_verify: t1 - t0, to_finished: finished - t0, install: t2 - t1, events, bytes, started};
"""

PIECE = 8 << 20


def status_kib(pid, field):
    with open("/proc/%d/status" % pid) as fh:
        for line in fh:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


class Sampler:
    """The peak of VmRSS and RssAnon of `pid`, sampled every `interval` seconds."""

    def __init__(self, pid, interval=0.01):
        self.pid, self.interval, self.rss, self.anon = pid, interval, 0, 0
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        while not self._stop.is_set():
            self.rss = max(self.rss, status_kib(self.pid, "VmRSS"))
            self.anon = max(self.anon, status_kib(self.pid, "RssAnon"))
            self._stop.wait(self.interval)

    def stop(self):
        self._stop.set()
        self._thread.join()


def timed(s, argv):
    """Runs argv in the session; its wall time in ms."""
    t = time.monotonic()
    r = s.run(argv, timeout=600)
    if r.returncode != 0:
        sys.exit("update_install_bench.py: %s failed: %s" % (argv[0], r.stderr.strip()))
    return (time.monotonic() - t) * 1000.0


def write_release(path, size):
    with open(path, "wb") as fh:
        for at in range(0, size, PIECE):
            fh.write(os.urandom(min(PIECE, size - at)))


def streamed(path):
    """A route body that streams the file at `path` (never read whole into the server)."""
    size = os.path.getsize(path)

    def answer(request):
        def body():
            with open(path, "rb") as fh:
                for piece in iter(lambda: fh.read(1 << 20), b""):
                    yield piece
        return 200, {"Content-Length": str(size), "Content-Type": "application/octet-stream"}, body()
    return answer


def bench_size(s, svc, agents, shell, appimage, size_mib, rounds):
    size = size_mib << 20
    cert = os.path.join(harness.fixtures_dir(), "tls", "cert.pem")
    _, pubkey = releases.key_paths()
    release = os.path.join(s.home, "release-%d.bin" % size_mib)
    write_release(release, size)
    signature = releases.sign(release, "0.3.0")
    path = "/files/release-%d.bin" % size_mib
    svc.route(path, streamed(release))
    url = svc.url(path)
    svc.route(releases.ENDPOINT, json.dumps(releases.manifest("0.3.0", url, signature)),
              content_type="application/json", prefix=True)
    downloaded = os.path.join(s.tmp_dir, "curl-release.bin")
    target = os.path.join(s.home, "baseline.AppImage")
    rows = {"shell": [], "base": [], "ratio": [], "install": [], "cp_sync": [], "to_finished": [], "curl": [],
            "minisign": [], "rss": [], "anon": [], "events": []}

    def run_shell():
        # The last round's release goes, as the baseline's files go before it: both sides start
        # with as much of the page cache given back.
        releases.write(os.path.dirname(appimage), os.path.basename(appimage), b"#!/bin/sh\necho old\n", 0o755)
        idle, idle_anon = status_kib(shell.pid, "VmRSS"), status_kib(shell.pid, "RssAnon")
        benchlib.reset_hwm(shell.pid)
        sampler = Sampler(shell.pid)
        r = agents.run("main", PAGE_ROUND, timeout=900)
        sampler.stop()
        peak = max(sampler.rss, status_kib(shell.pid, "VmHWM"))
        if r["bytes"] != size or r["started"] != size:
            sys.exit("update_install_bench.py: the page saw %r of progress, not %d" % (r, size))
        if os.path.getsize(appimage) != size:
            sys.exit("update_install_bench.py: the installed AppImage is not the release")
        rows["shell"].append(r["download_verify"])
        rows["to_finished"].append(r["to_finished"])
        rows["install"].append(r["install"])
        rows["events"].append(r["events"])
        rows["rss"].append(benchlib.mib(peak - idle))
        rows["anon"].append(benchlib.mib(sampler.anon - idle_anon))

    def run_baseline():
        for p in (downloaded, target):
            if os.path.exists(p):
                os.unlink(p)
        curl = timed(s, ["curl", "-sS", "--cacert", cert, "-o", downloaded, url])
        minisign = timed(s, ["minisign", "-Vq", "-p", pubkey, "-m", downloaded, "-x", release + ".minisig"])
        rows["curl"].append(curl)
        rows["minisign"].append(minisign)
        rows["base"].append(curl + minisign)
        rows["cp_sync"].append(timed(s, ["cp", downloaded, target]) + timed(s, ["sync", target]))
        os.unlink(downloaded)

    for i in range(rounds):
        for step in ((run_shell, run_baseline) if i % 2 == 0 else (run_baseline, run_shell)):
            step()
        rows["ratio"].append(rows["shell"][-1] / rows["base"][-1])
    for p in (release, release + ".minisig", target):
        if os.path.exists(p):
            os.unlink(p)
    svc.unroute(path)
    return rows


def report(size_mib, rounds, rows):
    print("update install: %d MiB release on loopback HTTPS, %d rounds; median [min..max]" % (size_mib, rounds))
    print("  shell    download+verify %s (%.0f MiB/s), of which to the Finished event %s; install %s"
          % (benchlib.spread(rows["shell"], "ms"), size_mib / (statistics.median(rows["shell"]) / 1000.0),
             benchlib.spread(rows["to_finished"], "ms"), benchlib.spread(rows["install"], "ms")))
    print("  baseline curl -o %s + minisign -V %s = %s; cp + sync %s"
          % (benchlib.spread(rows["curl"], "ms"), benchlib.spread(rows["minisign"], "ms"),
             benchlib.spread(rows["base"], "ms"), benchlib.spread(rows["cp_sync"], "ms")))
    print("  shell peak growth: RSS %s, anonymous %s; %s page events"
          % (benchlib.spread(rows["rss"], "MiB"), benchlib.spread(rows["anon"], "MiB"),
             benchlib.spread(rows["events"], "", 0)))
    benchlib.ratio_line("update_install.download_verify.%d" % size_mib, rows["shell"], rows["base"], 1.05, "ms",
                        paired=rows["ratio"])
    print("RATIO %-34s %6.3f  (goal <= 1.05)  median of the per-round ratios [%.3f..%.3f]"
          % ("update_install.paired.%d" % size_mib, statistics.median(rows["ratio"]), min(rows["ratio"]),
             max(rows["ratio"])), flush=True)
    print("RESULT update_install.rss_growth.%-20d %6.1f MiB  (goal <= 64), largest of %d rounds"
          % (size_mib, max(rows["rss"]), rounds), flush=True)


def main():
    sizes = [int(x) for x in (sys.argv[1] if len(sys.argv) > 1 else "600,2048").split(",")]
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    with Session() as s:
        svc = s.service()
        agents = Agents(svc)
        apps = os.path.join(s.home, "Applications")
        os.makedirs(apps)
        appimage = releases.write(apps, "ORMI.AppImage", b"#!/bin/sh\necho old\n", 0o755)
        cert = os.path.join(harness.fixtures_dir(), "tls", "cert.pem")
        shell = s.start_shell(env={"SSL_CERT_FILE": cert, "APPIMAGE": appimage})
        agents.wait_ready("main")
        time.sleep(1.0)  # let the start-up settle before the first idle reading
        results = [(size, bench_size(s, svc, agents, shell, appimage, size, rounds)) for size in sizes]
        if not shell.alive():
            sys.exit("update_install_bench.py: the shell ended during the run")
    for size, rows in results:
        report(size, rounds, rows)


if __name__ == "__main__":
    main()
