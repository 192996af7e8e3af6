#!/usr/bin/python3
"""Delta updates: releases built from this tree, the patches release.sh makes between them,
and the update through a patch against the update through the whole AppImage, in one run.

    ORMI_BUILD_DIR=<test build> /usr/bin/python3 bench/delta/delta_bench.py [rounds (9)] [slow rounds (5)]

Releases: the committed tree (git archive HEAD) is built with packaging/release.sh
--unreleased against the test build's stand-in service and key, all in one build folder: the
old release 0.50.0, then three new ones, each with --patch-from the old AppImage:
  version bump    0.50.1, the same source
  small change    0.50.2, code added at the end of one file (src/updates/delta_patch.cpp)
  compiler flag   0.50.3, the same source built with -fno-omit-frame-pointer (every object of
                  the shell library changes)
Everything lives in <build>/bench-delta.

Figures, for each pair:
  bytes    patch size / size of the new AppImage (goal <= 0.10); with zsync installed
           (Debian zsync) also zsync's: the blocks of the new AppImage that zsync -i <old>
           does not find in the old one, plus its .zsync file; with ORMI_DELTA_BASELINE set to
           another ormi-delta (an earlier build's, of an earlier patch format) also the patch
           that tool makes between the same two AppImages.
  time     the old AppImage runs (extract-and-run) in the private session; its page calls
           check() and downloadAndInstall() (timed with performance.now()) with a feed that
           lists the patch and with one that does not, rounds alternating which goes first; the
           install path is reset to the old AppImage before each (goal patch / whole <= 1.0).
  memory   the shell's peak RSS (VmHWM, reset just before) minus its idle RSS, for both ways,
           against the new AppImage's size (goal <= 2 for the patch).
  slow     the same releases through a slow link (slow_link.py: 10 Mbit/s each way and 40 ms
           round trip, tc shaping and a delaying relay in the benchmark's network namespace):
           from the page's call of downloadAndInstall() (the update found by a check before) to
           the restarted shell answering, a fresh old AppImage started for each round; patch
           road / whole road, per-round ratios paired.
"""

import json
import os
import re
import shutil
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
import benchlib  # noqa: E402

import harness  # noqa: E402  (enters the private namespaces: the builds run in them too)
from agent import Agents  # noqa: E402
from harness import Session, wait_until  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from slow_link import SlowLink  # noqa: E402

OLD = "0.50.0"
ADDED_FILE = "src/updates/delta_patch.cpp"
ADDED_CODE = """
namespace ormi::updates {
// Code that the next release of the delta benchmark adds.
int delta_bench_added_code(int n) {
  int sum = 0;
  for (int i = 0; i < n; ++i) sum += (i * i) % 7;
  return sum;
}
}  // namespace ormi::updates
"""
# name, version, source changed?, compiler flags
PAIRS = [("version_bump", "0.50.1", False, ""),
         ("small_change", "0.50.2", True, ""),
         ("compiler_flag", "0.50.3", False, "-fno-omit-frame-pointer")]
DESCRIBED = {"version_bump": "the version bumped", "small_change": "code added in one file",
             "compiler_flag": "one compiler flag more (-fno-omit-frame-pointer)"}

PAGE_ROUND = """
const t0 = performance.now();
const u = await __shell.services.updater.check();
if (!u) throw new Error('no update offered');
const t1 = performance.now();
const starts = [];
let bytes = 0;
await u.downloadAndInstall((e) => {
  if (e.event === 'Started') starts.push(e.data.contentLength);
  if (e.event === 'Progress') bytes += e.data.chunkLength;
});
return {install: performance.now() - t1, starts, bytes, version: u.version};
"""
SLOW_CHECK = """
const u = await __shell.services.updater.check();
if (!u) throw new Error('no update offered');
window.__benchUpdate = u;
return u.version;
"""
SLOW_INSTALL = "await window.__benchUpdate.downloadAndInstall(() => {}); __shell.services.process.relaunch();"


def log(text):
    print("delta_bench: " + text, flush=True)


def name_of(version):
    return "ORMI-%s-x86_64.AppImage" % version


def build_releases(build_dir, work):
    """Builds the old release and the new one of each pair; answers {pair: (new folder, version)}
    and the old AppImage."""
    with open(os.path.join(build_dir, "packaging", "test-artifacts.json")) as fh:
        a = json.load(fh)
    src = os.path.join(work, "src")
    shutil.rmtree(src, ignore_errors=True)
    os.makedirs(src)
    archive = subprocess.run(["git", "-C", a["source_dir"], "archive", "HEAD"], stdout=subprocess.PIPE, check=True)
    # -m: every file is newer than what the reused build folder holds, so no object of a changed
    # build of an earlier run passes for the unchanged source (git archive would date them all
    # to the commit).
    subprocess.run(["tar", "-x", "-m", "-C", src], input=archive.stdout, check=True)
    with open(os.path.join(build_dir, "CMakeCache.txt")) as fh:
        pubkey = re.search(r"^ORMI_UPDATER_PUBKEY:[A-Z]*=(.*)$", fh.read(), re.M).group(1)
    key = os.path.join(a["fixtures"], "minisign", "key.sec")
    common = ["bash", os.path.join(src, "packaging", "release.sh"), "--unreleased", "--reuse-build-dir",
              "--build-dir", os.path.join(work, "build"), "--base-url", "https://127.0.0.1:47443/files"]
    settings = a["release_settings"] + ["-DORMI_UPDATER_PUBKEY=" + pubkey, "-DORMI_FIXTURE_DIR=" + a["fixtures"]]
    env = dict(os.environ, ORMI_RELEASE_JOBS=str(max(2, (os.cpu_count() or 2) // 2)))

    def release(version, flags, extra=()):
        t = time.monotonic()
        # The flags are always given, so that one pair's flags never stay in the cache for the next.
        subprocess.run(common + ["--out", os.path.join(work, version)] + list(extra) + settings +
                       ["-DCMAKE_CXX_FLAGS=" + flags, version, key], check=True, env=env, stdout=subprocess.DEVNULL)
        log("release %s built in %.0f s" % (version, time.monotonic() - t))

    release(OLD, "")
    old_image = os.path.join(work, OLD, name_of(OLD))
    path = os.path.join(src, ADDED_FILE)
    with open(path) as fh:
        original = fh.read()
    out = {}
    for pair, version, changed, flags in PAIRS:
        with open(path, "w") as fh:
            fh.write(original + ADDED_CODE if changed else original)
        release(version, flags, ["--patch-from", old_image])
        out[pair] = (os.path.join(work, version), version)
    return out, old_image


def zsync_bytes(old_image, new_image, work):
    """What zsync needs beyond the old AppImage for the new one, or None: the blocks of the new
    AppImage that `zsync -i <old>` finds nowhere in the old (from the share it reports complete
    after reading the seed; the HTTP range overhead is not counted), plus the .zsync control file."""
    if not shutil.which("zsyncmake") or not shutil.which("zsync"):
        return None
    d = os.path.join(work, "zsync")
    shutil.rmtree(d, ignore_errors=True)
    os.makedirs(d)
    shutil.copyfile(new_image, os.path.join(d, "new.AppImage"))
    control = os.path.join(d, "new.zsync")
    # No server: the URL names a closed port, so zsync stops right after matching the seed.
    subprocess.run(["zsyncmake", "-u", "http://127.0.0.1:9/new.AppImage", "-o", control, os.path.join(d, "new.AppImage")],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    r = subprocess.run(["zsync", "-i", old_image, "-o", os.path.join(d, "out"), control], stdout=subprocess.PIPE,
                       stderr=subprocess.STDOUT, text=True, timeout=120)
    m = re.search(r"Target (\d+(?:\.\d+)?)% complete", r.stdout)
    if not m:
        log("zsync reported no match: " + r.stdout.strip()[-300:])
        return None
    with open(control, "rb") as fh:
        block = int(re.search(rb"^Blocksize: (\d+)$", fh.read(4096), re.M).group(1))
    size = os.path.getsize(new_image)
    blocks = -(-size // block)
    missing = round(blocks * (1 - float(m.group(1)) / 100.0))
    return min(size, missing * block) + os.path.getsize(control)


def baseline_bytes(tool, old_image, new_image, work):
    """The size of the patch that another ormi-delta (`tool`) makes between the same AppImages,
    and the format it names."""
    out = os.path.join(work, "baseline.delta")
    subprocess.run([tool, "make", old_image, new_image, out], check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)
    info = subprocess.run([tool, "info", out], check=True, stdout=subprocess.PIPE, text=True).stdout
    size = os.path.getsize(out)
    os.remove(out)
    return size, re.search(r"^format (\d+)$", info, re.M).group(1)


def shells_for(appimage):
    """ormi-desktop processes started from `appimage` (other shells may run on the machine)."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or benchlib.comm(int(entry)) != "ormi-desktop":
            continue
        try:
            with open("/proc/%s/environ" % entry, "rb") as fh:
                env = fh.read().split(b"\0")
        except OSError:
            continue
        if ("APPIMAGE=" + appimage).encode() in env:
            found.append(int(entry))
    return found


class Feeds:
    """A pair's files on the service and its feeds: the release's own, and one without patches."""

    def __init__(self, new_dir, version):
        self.version = version
        self.new_name = name_of(version)
        self.new_image = os.path.join(new_dir, self.new_name)
        self.patch_name = "%s.from-%s.delta" % (self.new_name, OLD)
        with open(os.path.join(new_dir, "latest.json")) as fh:
            manifest = json.load(fh)
        if list(manifest["platforms"]["linux-x86_64-appimage"].get("patches", {})) != [OLD]:
            sys.exit("delta_bench.py: release %s lists no patch from %s" % (version, OLD))
        whole = json.loads(json.dumps(manifest))
        del whole["platforms"]["linux-x86_64-appimage"]["patches"]
        self.feeds = {"patch": json.dumps(manifest), "whole": json.dumps(whole)}
        self.full_size = os.path.getsize(self.new_image)
        self.patch_size = os.path.getsize(os.path.join(new_dir, self.patch_name))
        self.new_dir = new_dir

    def serve(self, svc, road):
        with open(self.new_image, "rb") as fh:
            svc.route("/files/" + self.new_name, fh.read(), content_type="application/octet-stream")
        with open(os.path.join(self.new_dir, self.patch_name), "rb") as fh:
            svc.route("/files/" + self.patch_name, fh.read(), content_type="application/octet-stream")
        svc.route("/api/desktop/latest", self.feeds[road], content_type="application/json", prefix=True)

    def fetched_right(self, svc, since, road):
        fetched = [q.path for q in svc.requests[since:] if q.path.startswith("/files/")]
        return fetched == ["/files/" + (self.patch_name if road == "patch" else self.new_name)], fetched


def installer(old_image, path):
    def reset():
        shutil.copyfile(old_image, path + ".tmp")
        os.chmod(path + ".tmp", 0o755)
        os.rename(path + ".tmp", path)
    return reset


def check_installed(path, feeds):
    with open(path, "rb") as a, open(feeds.new_image, "rb") as b:
        if a.read() != b.read():
            sys.exit("delta_bench.py: the installed AppImage is not release %s" % feeds.version)


def fast_rounds(pairs, old_image, rounds):
    """Update time and memory on loopback, one running shell, no restart."""
    times = {p: {"patch": [], "whole": []} for p in pairs}
    growth = {p: {"patch": [], "whole": []} for p in pairs}
    with Session() as s:
        svc = s.service()
        agents = Agents(svc)
        apps = os.path.join(s.home, "Applications")
        os.makedirs(apps)
        path = os.path.join(apps, "ORMI.AppImage")
        reset = installer(old_image, path)
        reset()
        s.spawn([path], env={"APPIMAGE_EXTRACT_AND_RUN": "1"}, cwd=s.home, name="appimage")
        agents.wait_ready("main", timeout=60)
        shells = shells_for(path)
        if len(shells) != 1:
            sys.exit("delta_bench.py: %d shell processes run from %s" % (len(shells), path))
        shell = shells[0]
        time.sleep(1.0)  # let the start-up settle before the first idle reading

        def run(pair, road):
            feeds = pairs[pair]
            reset()
            feeds.serve(svc, road)
            since, _ = svc.mark()
            idle = benchlib.rss_kib(shell)
            benchlib.reset_hwm(shell)
            r = agents.run("main", PAGE_ROUND, timeout=180)
            peak = benchlib.hwm_kib(shell)
            right, fetched = feeds.fetched_right(svc, since, road)
            if not right or r["version"] != feeds.version:
                sys.exit("delta_bench.py: the %s round of %s fetched %s" % (road, pair, fetched))
            check_installed(path, feeds)
            times[pair][road].append(r["install"])
            growth[pair][road].append((peak - idle) * 1024.0 / feeds.full_size)

        for i in range(rounds):
            for pair in pairs:
                for road in (("patch", "whole") if i % 2 == 0 else ("whole", "patch")):
                    run(pair, road)
    return times, growth


def slow_rounds(pairs, old_image, rounds):
    """From downloadAndInstall() to the restarted shell answering, through the slow link."""
    times = {p: {"patch": [], "whole": []} for p in pairs}
    service_port = harness.SERVICE_PORT + 1
    with Session() as s, SlowLink(harness.SERVICE_PORT, service_port):
        svc = s.service(port=service_port)
        agents = Agents(svc)
        apps = os.path.join(s.home, "Applications")
        os.makedirs(apps)
        path = os.path.join(apps, "ORMI.AppImage")
        reset = installer(old_image, path)

        def run(pair, road):
            feeds = pairs[pair]
            reset()
            feeds.serve(svc, road)
            _, ready_since = svc.mark()
            first = s.spawn([path], env={"APPIMAGE_EXTRACT_AND_RUN": "1"}, cwd=s.home, name="appimage")
            agents.wait_ready("main", timeout=120, since=ready_since)
            if agents.run("main", SLOW_CHECK, timeout=60) != feeds.version:
                sys.exit("delta_bench.py: the check did not offer release %s" % feeds.version)
            since, ready_since = svc.mark()
            t0 = time.monotonic()
            agents.send("main", SLOW_INSTALL)
            if first.wait(timeout=180) != 0:
                sys.exit("delta_bench.py: the old shell did not end for its restart")
            agents.wait_ready("main", timeout=120, since=ready_since)
            version = agents.run("main", "return await __shell.app.version()", timeout=60)
            elapsed = time.monotonic() - t0
            right, fetched = feeds.fetched_right(svc, since, road)
            if not right or version != feeds.version:
                sys.exit("delta_bench.py: the slow %s round of %s fetched %s and restarted as %s"
                         % (road, pair, fetched, version))
            check_installed(path, feeds)
            times[pair][road].append(elapsed * 1000.0)
            for pid in shells_for(path):
                os.kill(pid, 15)
            wait_until(lambda: not shells_for(path), timeout=30, message="the restarted shell to end")

        for i in range(rounds):
            for pair in pairs:
                for road in (("patch", "whole") if i % 2 == 0 else ("whole", "patch")):
                    run(pair, road)
    return times


def main():
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 9
    slow = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    benchlib.need_env("ORMI_BUILD_DIR")
    build_dir = os.environ["ORMI_BUILD_DIR"]
    work = os.path.join(build_dir, "bench-delta")
    os.makedirs(work, exist_ok=True)
    built, old_image = build_releases(build_dir, work)
    pairs = {pair: Feeds(*built[pair]) for pair, _, _, _ in PAIRS}
    zsync = {pair: zsync_bytes(old_image, pairs[pair].new_image, work) for pair in pairs}
    if any(v is None for v in zsync.values()):
        log("zsync's figures are missing: is zsync (Debian zsync) installed?")
    baseline_tool = os.environ.get("ORMI_DELTA_BASELINE")
    baseline = {pair: baseline_bytes(baseline_tool, old_image, pairs[pair].new_image, work) for pair in pairs} \
        if baseline_tool else {}
    times, growth = fast_rounds(pairs, old_image, rounds)
    slow_times = slow_rounds(pairs, old_image, slow) if slow > 0 else None

    for pair, f in pairs.items():
        print("delta update %s -> %s (%s): AppImage %d bytes, patch %d bytes"
              % (OLD, f.version, DESCRIBED[pair], f.full_size, f.patch_size)
              + (", the baseline tool's (format %s) %d bytes" % (baseline[pair][1], baseline[pair][0])
                 if pair in baseline else ""))
        print("  update (download+rebuild+verify+install) through the patch %s, whole file %s (%d rounds)"
              % (benchlib.spread(times[pair]["patch"], "ms"), benchlib.spread(times[pair]["whole"], "ms"), rounds))
        print("  RSS growth per AppImage byte: patch %s, whole file %s"
              % (benchlib.spread(growth[pair]["patch"], "", 2), benchlib.spread(growth[pair]["whole"], "", 2)))
        if slow_times:
            print("  slow link, install to restarted shell: patch %s, whole file %s (%d rounds)"
                  % (benchlib.spread(slow_times[pair]["patch"], "ms"), benchlib.spread(slow_times[pair]["whole"], "ms"),
                     slow))
    for pair, f in pairs.items():
        benchlib.ratio_line("delta.bytes.%s" % pair, [f.patch_size], [f.full_size], 0.10, "bytes", 0)
        if pair in baseline:
            benchlib.ratio_line("delta.bytes_baseline.%s" % pair, [baseline[pair][0]], [f.full_size], None, "bytes", 0)
        if zsync[pair] is not None:
            benchlib.ratio_line("delta.bytes_zsync.%s" % pair, [zsync[pair]], [f.full_size], None, "bytes", 0)
        else:
            print("RESULT delta.bytes_zsync.%s: not measured (zsync is not installed)" % pair)
    for pair in pairs:
        t = times[pair]
        paired = [p / w for p, w in zip(t["patch"], t["whole"])]
        benchlib.ratio_line("delta.time.%s" % pair, t["patch"], t["whole"], 1.0, "ms", paired=paired)
    for pair in pairs:
        benchlib.ratio_line("delta.memory_growth_per_appimage_byte.%s" % pair, growth[pair]["patch"], [1.0], 2.0, "x", 2)
    if slow_times:
        for pair in pairs:
            t = slow_times[pair]
            paired = [p / w for p, w in zip(t["patch"], t["whole"])]
            benchlib.ratio_line("delta.slow_link_install_to_restart.%s" % pair, t["patch"], t["whole"], 1.0, "ms",
                                paired=paired)


if __name__ == "__main__":
    main()
