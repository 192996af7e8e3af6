#!/usr/bin/python3
"""Download + verify + install of a large release through the real shell, against
`curl -o` + `minisign -V` + `cp` of the same file from the same server, in one run.

    ORMI_BIN=<build>/bin/ormi-desktop ORMI_FIXTURES=<build>/fixtures \
        /usr/bin/python3 bench/update_install/update_install_bench.py [MiB] [rounds]

The stand-in service (HTTPS on loopback, the build's throwaway certificate)
serves a random release signed with the fixture minisign key and a manifest that
announces it. In each round:
  shell: a service page in the running shell calls
    __shell.services.updater.check() and then update.downloadAndInstall(fn);
    the page times both with performance.now(), and the download alone up to the
    page's "Finished" event (so including the delivery of every progress event
    before it). The shell's own RSS (VmRSS) is
    read just before (idle), its peak RSS (VmHWM) is reset to that and the RSS
    is also sampled every 10 ms; the peak minus the idle RSS is set against the
    release size.
  baseline: curl -sS --cacert <cert> -o <file> <url>; minisign -V -p <key> -m
    <file> -x <sig>; cp <file> <target>. A second baseline adds
    `sync <target>` (an fsync of the new file, which the shell's installer does
    before and after its rename) and is shown for comparison.
Rounds alternate which side goes first.
"""

import json
import os
import statistics
import subprocess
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
const t0 = performance.now();
const u = await __shell.services.updater.check();
if (!u) throw new Error('no update offered');
const t1 = performance.now();
let events = 0, bytes = 0, finished = t1;
await u.downloadAndInstall((e) => {
  events++;
  if (e.event === 'Progress') bytes += e.data.chunkLength;
  if (e.event === 'Finished') finished = performance.now();
});
const t2 = performance.now();
return {check: t1 - t0, install: t2 - t1, download: finished - t1, events, bytes};
"""


class RssSampler:
    def __init__(self, pid, interval=0.01):
        self.pid, self.interval, self.peak = pid, interval, 0
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        while not self._stop.is_set():
            self.peak = max(self.peak, benchlib.rss_kib(self.pid))
            self._stop.wait(self.interval)

    def stop(self):
        self._stop.set()
        self._thread.join()
        return self.peak


def timed(s, argv):
    """Runs argv in the session; its wall time in ms."""
    t = time.monotonic()
    r = s.run(argv, timeout=120)
    if r.returncode != 0:
        sys.exit("update_install_bench.py: %s failed: %s" % (argv[0], r.stderr.strip()))
    return (time.monotonic() - t) * 1000.0


def main():
    size_mib = int(sys.argv[1]) if len(sys.argv) > 1 else 100
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    size = size_mib << 20
    cert = os.path.join(harness.fixtures_dir(), "tls", "cert.pem")
    _, pubkey = releases.key_paths()
    shell_ms, check_ms, download_ms, base_ms, base_sync_ms, ratios_mem = [], [], [], [], [], []
    steps = {"curl": [], "minisign": [], "cp": [], "sync": []}
    mem = []
    with Session() as s:
        svc = s.service()
        agents = Agents(svc)
        data = os.urandom(size)
        release = releases.write(s.home, "release.bin", data, 0o644)
        signature = releases.sign(release, "0.3.0")
        svc.route("/files/release.bin", data, content_type="application/octet-stream")
        url = svc.url("/files/release.bin")
        svc.route(releases.ENDPOINT, json.dumps(releases.manifest("0.3.0", url, signature)),
                  content_type="application/json", prefix=True)
        del data
        appimage = releases.write(s.home, "ORMI.AppImage", b"#!/bin/sh\necho old\n", 0o755)
        shell = s.start_shell(env={"SSL_CERT_FILE": cert, "APPIMAGE": appimage})
        agents.wait_ready("main")
        time.sleep(1.0)  # let the start-up settle before the first idle reading
        downloaded = os.path.join(s.tmp_dir, "curl-release.bin")
        target = os.path.join(s.home, "baseline.AppImage")
        baseline = [["curl", "-sS", "--cacert", cert, "-o", downloaded, url],
                    ["minisign", "-Vq", "-p", pubkey, "-m", downloaded, "-x", release + ".minisig"],
                    ["cp", downloaded, target]]

        def run_shell():
            idle = benchlib.rss_kib(shell.pid)
            benchlib.reset_hwm(shell.pid)
            sampler = RssSampler(shell.pid)
            r = agents.run("main", PAGE_ROUND, timeout=180)
            peak = max(sampler.stop(), benchlib.hwm_kib(shell.pid))
            if r["bytes"] != size:
                sys.exit("update_install_bench.py: the page saw %d bytes of progress, not %d" % (r["bytes"], size))
            with open(appimage, "rb") as fh:
                head = fh.read(1 << 16)
            with open(release, "rb") as fh:
                if head != fh.read(1 << 16) or os.path.getsize(appimage) != size:
                    sys.exit("update_install_bench.py: the installed AppImage is not the release")
            shell_ms.append(r["install"])
            download_ms.append(r["download"])
            check_ms.append(r["check"])
            mem.append((idle, peak, r["events"]))
            ratios_mem.append((peak - idle) * 1024.0 / size)

        def run_baseline():
            for path in (downloaded, target):
                if os.path.exists(path):
                    os.unlink(path)
            times = [timed(s, argv) for argv in baseline]
            base_ms.append(sum(times))
            for name, t in zip(("curl", "minisign", "cp"), times):
                steps[name].append(t)
            os.unlink(downloaded)
            t = sum(timed(s, argv) for argv in baseline)
            synced = timed(s, ["sync", target])
            steps["sync"].append(synced)
            base_sync_ms.append(t + synced)

        for i in range(rounds):
            for step in ((run_shell, run_baseline) if i % 2 == 0 else (run_baseline, run_shell)):
                step()
        if not shell.alive():
            sys.exit("update_install_bench.py: the shell ended during the run")

    print("update install: %d MiB release on loopback HTTPS, %d rounds; median [min..max]" % (size_mib, rounds))
    print("  shell    check %s   download+verify+install %s (%.0f MiB/s), of which download to the"
          " Finished event %s"
          % (benchlib.spread(check_ms, "ms"), benchlib.spread(shell_ms, "ms"),
             size_mib / (statistics.median(shell_ms) / 1000.0), benchlib.spread(download_ms, "ms")))
    print("  baseline steps: %s" % "   ".join("%s %s" % (k, benchlib.spread(v, "ms")) for k, v in steps.items()))
    print("  baseline curl -o + minisign -V + cp %s   with sync of the copy %s"
          % (benchlib.spread(base_ms, "ms"), benchlib.spread(base_sync_ms, "ms")))
    for idle, peak, events in mem:
        print("  shell RSS idle %.1f MiB, peak %.1f MiB, growth %.1f MiB for a %d MiB release (%d page events)"
              % (benchlib.mib(idle), benchlib.mib(peak), benchlib.mib(peak - idle), size_mib, events))
    benchlib.ratio_line("update_install.time", shell_ms, base_ms, 1.1, "ms")
    benchlib.ratio_line("update_install.time_vs_synced_cp", shell_ms, base_sync_ms, None, "ms")
    benchlib.ratio_line("update_install.download_vs_curl", download_ms, steps["curl"], None, "ms")
    sizes = [1.0] * len(ratios_mem)
    benchlib.ratio_line("update_install.rss_growth_per_byte", ratios_mem, sizes, 1.2, "x", 3)


if __name__ == "__main__":
    main()
