#!/usr/bin/python3
"""Delta updates: two consecutive releases built from this tree, the patch that
release.sh makes between them, and the update through it against the update
through the whole AppImage, in one run.

    ORMI_BUILD_DIR=<test build> /usr/bin/python3 bench/delta/delta_bench.py [rounds (15)]

Releases: the committed tree (git archive HEAD) is built twice with
packaging/release.sh --unreleased against the test build's stand-in service and
key, as version 0.50.0 and then, in the same build folder, as 0.50.1 with one
line of source changed (a log text in src/updates/download.cpp) and
--patch-from the first AppImage. Both builds live in <build>/bench-delta.

Figures:
  bytes  patch size / size of the new AppImage (goal <= 0.10); with zsync installed
         (Debian zsync) also zsync's: the blocks of the new AppImage that zsync -i
         <old> does not find in the old one, plus its .zsync file.
  time   the old AppImage runs (extract-and-run) in the private session; its page
         calls check() and downloadAndInstall() (timed with performance.now()) with
         a feed that lists the patch and with one that does not, rounds alternating
         which goes first; the install path is reset to the old AppImage before each
         (goal patch / whole <= 1.0).
  memory the shell's peak RSS (VmHWM, reset just before, and sampled) minus its idle
         RSS, for both ways, against the new AppImage's size (goal <= 2 for the patch).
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
from harness import Session  # noqa: E402

OLD, NEW = "0.50.0", "0.50.1"
CHANGED_FILE = "src/updates/download.cpp"
CHANGED_FROM = '"); downloading the whole release");'
CHANGED_TO = '"); downloading the whole release instead");'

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


def log(text):
    print("delta_bench: " + text, flush=True)


def build_releases(build_dir, work):
    with open(os.path.join(build_dir, "packaging", "test-artifacts.json")) as fh:
        a = json.load(fh)
    src = os.path.join(work, "src")
    shutil.rmtree(src, ignore_errors=True)
    os.makedirs(src)
    archive = subprocess.run(["git", "-C", a["source_dir"], "archive", "HEAD"], stdout=subprocess.PIPE, check=True)
    # -m: every file is newer than what the reused build folder holds, so no object of the
    # changed build of an earlier run passes for the unchanged source (git archive would date
    # them all to the commit).
    subprocess.run(["tar", "-x", "-m", "-C", src], input=archive.stdout, check=True)
    with open(os.path.join(build_dir, "CMakeCache.txt")) as fh:
        pubkey = re.search(r"^ORMI_UPDATER_PUBKEY:[A-Z]*=(.*)$", fh.read(), re.M).group(1)
    key = os.path.join(a["fixtures"], "minisign", "key.sec")
    common = ["bash", os.path.join(src, "packaging", "release.sh"), "--unreleased", "--reuse-build-dir",
              "--build-dir", os.path.join(work, "build"), "--base-url", "https://127.0.0.1:47443/files"]
    settings = a["release_settings"] + ["-DORMI_UPDATER_PUBKEY=" + pubkey, "-DORMI_FIXTURE_DIR=" + a["fixtures"]]
    env = dict(os.environ, ORMI_RELEASE_JOBS=str(max(2, (os.cpu_count() or 2) // 2)))
    t = time.monotonic()
    subprocess.run(common + ["--out", os.path.join(work, OLD)] + settings + [OLD, key], check=True, env=env,
                   stdout=subprocess.DEVNULL)
    log("release %s built in %.0f s" % (OLD, time.monotonic() - t))
    path = os.path.join(src, CHANGED_FILE)
    with open(path) as fh:
        text = fh.read()
    if text.count(CHANGED_FROM) != 1:
        sys.exit("delta_bench.py: the line to change is not in %s" % CHANGED_FILE)
    with open(path, "w") as fh:
        fh.write(text.replace(CHANGED_FROM, CHANGED_TO))
    old_image = os.path.join(work, OLD, "ORMI-%s-x86_64.AppImage" % OLD)
    t = time.monotonic()
    subprocess.run(common + ["--out", os.path.join(work, NEW), "--patch-from", old_image] + settings + [NEW, key],
                   check=True, env=env, stdout=subprocess.DEVNULL)
    log("release %s (one line changed, patch from %s) built in %.0f s" % (NEW, OLD, time.monotonic() - t))
    return old_image, os.path.join(work, NEW)


def zsync_bytes(old_image, new_image, work):
    """What zsync needs beyond the old AppImage for the new one, or None: the blocks of the new
    AppImage that `zsync -i <old>` finds nowhere in the old (from the share it reports complete
    after reading the seed; the HTTP range overhead is not counted), plus the .zsync control file."""
    if not shutil.which("zsyncmake") or not shutil.which("zsync"):
        log("zsync is not installed (Debian package zsync)")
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


def main():
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 15
    benchlib.need_env("ORMI_BUILD_DIR")
    build_dir = os.environ["ORMI_BUILD_DIR"]
    work = os.path.join(build_dir, "bench-delta")
    os.makedirs(work, exist_ok=True)
    old_image, new_dir = build_releases(build_dir, work)
    new_name = "ORMI-%s-x86_64.AppImage" % NEW
    new_image = os.path.join(new_dir, new_name)
    patch_name = "%s.from-%s.delta" % (new_name, OLD)
    with open(os.path.join(new_dir, "latest.json")) as fh:
        manifest = json.load(fh)
    if list(manifest["platforms"]["linux-x86_64-appimage"].get("patches", {})) != [OLD]:
        sys.exit("delta_bench.py: the release lists no patch from %s" % OLD)
    full_size = os.path.getsize(new_image)
    patch_size = os.path.getsize(os.path.join(new_dir, patch_name))
    zsync = zsync_bytes(old_image, new_image, work)

    times = {"patch": [], "whole": []}
    growth = {"patch": [], "whole": []}
    with Session() as s:
        svc = s.service()
        agents = Agents(svc)
        with open(new_image, "rb") as fh:
            svc.route("/files/" + new_name, fh.read(), content_type="application/octet-stream")
        with open(os.path.join(new_dir, patch_name), "rb") as fh:
            svc.route("/files/" + patch_name, fh.read(), content_type="application/octet-stream")
        whole = json.loads(json.dumps(manifest))
        del whole["platforms"]["linux-x86_64-appimage"]["patches"]
        feeds = {"patch": json.dumps(manifest), "whole": json.dumps(whole)}
        apps = os.path.join(s.home, "Applications")
        os.makedirs(apps)
        path = os.path.join(apps, "ORMI.AppImage")

        def reset():
            shutil.copyfile(old_image, path + ".tmp")
            os.chmod(path + ".tmp", 0o755)
            os.rename(path + ".tmp", path)

        reset()
        s.spawn([path], env={"APPIMAGE_EXTRACT_AND_RUN": "1"}, cwd=s.home, name="appimage")
        agents.wait_ready("main", timeout=60)
        shells = shells_for(path)
        if len(shells) != 1:
            sys.exit("delta_bench.py: %d shell processes run from %s" % (len(shells), path))
        shell = shells[0]
        time.sleep(1.0)  # let the start-up settle before the first idle reading

        def run(kind):
            reset()
            svc.route("/api/desktop/latest", feeds[kind], content_type="application/json", prefix=True)
            since, _ = svc.mark()
            idle = benchlib.rss_kib(shell)
            benchlib.reset_hwm(shell)
            r = agents.run("main", PAGE_ROUND, timeout=180)
            peak = benchlib.hwm_kib(shell)
            fetched = [q.path for q in svc.requests[since:] if q.path.startswith("/files/")]
            expected = ["/files/" + (patch_name if kind == "patch" else new_name)]
            if fetched != expected or r["version"] != NEW:
                sys.exit("delta_bench.py: the %s round fetched %s" % (kind, fetched))
            with open(path, "rb") as a, open(new_image, "rb") as b:
                if a.read() != b.read():
                    sys.exit("delta_bench.py: the installed AppImage is not the new release")
            times[kind].append(r["install"])
            growth[kind].append((peak - idle) * 1024.0 / full_size)

        for i in range(rounds):
            for kind in (("patch", "whole") if i % 2 == 0 else ("whole", "patch")):
                run(kind)

    print("delta update: %s -> %s (one line of source), AppImage %d bytes, patch %d bytes; %d rounds"
          % (OLD, NEW, full_size, patch_size, rounds))
    print("  update (download+rebuild+verify+install) through the patch %s, whole file %s"
          % (benchlib.spread(times["patch"], "ms"), benchlib.spread(times["whole"], "ms")))
    print("  RSS growth per AppImage byte: patch %s, whole file %s"
          % (benchlib.spread(growth["patch"], "", 2), benchlib.spread(growth["whole"], "", 2)))
    benchlib.ratio_line("delta.bytes", [patch_size], [full_size], 0.10, "bytes", 0)
    if zsync is not None:
        benchlib.ratio_line("delta.bytes_zsync", [zsync], [full_size], None, "bytes", 0)
    else:
        print("RESULT delta.bytes_zsync: not measured (see above)")
    paired = [p / w for p, w in zip(times["patch"], times["whole"])]
    benchlib.ratio_line("delta.time", times["patch"], times["whole"], 1.0, "ms", paired=paired)
    benchlib.ratio_line("delta.memory_growth_per_appimage_byte", growth["patch"], [1.0], 2.0, "x", 2)
    benchlib.ratio_line("delta.memory_patch_vs_whole", growth["patch"], growth["whole"], None, "x", 2)


if __name__ == "__main__":
    main()
