#!/usr/bin/python3
"""Start-up of the AppImage against the installed binary, in one run.

    ORMI_BIN=<build>/bin/ormi-desktop ORMI_FIXTURES=<build>/fixtures ORMI_BUILD_DIR=<build> \
    ORMI_APPIMAGE=<build>/packaging/ORMI-<version>-x86_64.AppImage \
        /usr/bin/python3 bench/appimage/appimage_bench.py [warm rounds] [cold rounds]

Kinds, all in one Xvfb + session bus + network namespace of the end-to-end harness:

- installed: bin/ormi-desktop of `cmake --install <build> --prefix <tmp>/usr` (the .deb's layout);
- fuse: the AppImage, its image mounted over FUSE by the runtime (skipped without a usable /dev/fuse);
- extract: the AppImage with APPIMAGE_EXTRACT_AND_RUN=1, run from its extracted copy.

Times, from just before the spawn (this process's monotonic clock):
- window: the main window is viewable on the X server (polled every 2 ms); most of what packaging
  changes (mounting or extracting, loading the program and its libraries) lies before it;
- page: the service's /app page (the end of the start page's hand-over, which waits 350 ms by design)
  has reported to the service.

Cold rounds: before each start, the page cache is emptied of the files that start reads: the
AppImage, the installed tree and every file that a started shell's processes map (libraries, data,
fonts), file by file with posix_fadvise(DONTNEED) after writing them back, so nothing else on the
machine loses its cache (ORMI_BENCH_DROP_CACHES=1 drops the whole page cache through
/proc/sys/vm/drop_caches instead, on a machine of your own). Pages that other running programs map
stay in memory, as with drop_caches; the share of those files still resident before each start is
printed. Where the program's own files (the AppImage, the installed tree) cannot be evicted (more than
a tenth of them stays resident), the "cold" starts are reported as warm. The extract kind's cold start
also begins with an empty extraction cache, so it includes the extraction.
Warm rounds: the kinds again with nothing evicted.

Each round starts every kind once, in an order rotated from round to round; the RATIO lines are the
median of the per-round ratios (AppImage / installed of the same round), with their minimum and
maximum. Goal: warm fuse starts within 1.1x of the installed binary's.
"""

import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
import benchlib  # noqa: E402

import harness  # noqa: E402  (enters the private namespaces)
from agent import Agents  # noqa: E402
from harness import Session, fuse_usable  # noqa: E402

GOAL = 1.10
# Above this share of the program's own files resident after eviction, a start is not cold.
COLD_RESIDENT_LIMIT = 0.10


def start_once(session, svc, argv, env, collect=None):
    """One start: (seconds to a viewable main window, seconds to the service page's report).
    collect: a set that receives the files the started processes map once the page is there."""
    _, since = svc.mark()
    t0 = time.monotonic()
    proc = session.spawn(argv, env=env, cwd=session.home, name="bench")
    window = None
    deadline = t0 + 60
    while window is None:
        if session.x.windows(name="ORMI", viewable=True):
            window = time.monotonic() - t0
        elif time.monotonic() > deadline or not proc.alive():
            raise RuntimeError("no window from %s: %s" % (argv[0], proc.tail()))
        else:
            time.sleep(0.002)
    svc.wait_report({"kind": "agent-ready", "label": "main"}, timeout=60, since=since)
    page = time.monotonic() - t0
    if collect is not None:
        collect.update(benchlib.mapped_files(benchlib.tree(proc.pid)))
    proc.stop(grace=10)
    harness.wait_until(lambda: not session.x.windows(name="ORMI"), timeout=20, message="the window to go")
    return window, page


def drop_whole_page_cache():
    """Whether /proc/sys/vm/drop_caches took the request (ORMI_BENCH_DROP_CACHES=1 only)."""
    if os.environ.get("ORMI_BENCH_DROP_CACHES") != "1":
        return False
    try:
        os.sync()
        with open("/proc/sys/vm/drop_caches", "w") as fh:
            fh.write("1")
        return True
    except OSError as e:
        print("drop_caches: %s; evicting file by file instead" % e)
        return False


def share(files):
    resident, total = benchlib.resident_share(files)
    return resident / total if total else 0.0


def main():
    warm_rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 7
    cold_rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    build = os.environ["ORMI_BUILD_DIR"]
    appimage = os.environ["ORMI_APPIMAGE"]
    # On the build's file system, not a tmpfs, so that its pages can leave the cache.
    tmp = tempfile.mkdtemp(prefix="bench-appimage-", dir=build)
    try:
        prefix = os.path.join(tmp, "usr")
        subprocess.run(["cmake", "--install", build, "--prefix", prefix], check=True, stdout=subprocess.DEVNULL)
        installed = os.path.join(prefix, "bin", "ormi-desktop")
        with Session() as session:
            svc = session.service()
            Agents(svc)
            cert = {"SSL_CERT_FILE": os.path.join(harness.fixtures_dir(), "tls", "cert.pem")}
            kinds = {"installed": ([installed], dict(cert))}
            own_files = {"installed": benchlib.files_below(prefix)}
            modes = [("extract", {"APPIMAGE_EXTRACT_AND_RUN": "1"})]
            if fuse_usable():
                modes.insert(0, ("fuse", {"APPIMAGE_EXTRACT_AND_RUN": None}))
            else:
                print("fuse: skipped, /dev/fuse is not usable here")
            for name, env in modes:
                copy = os.path.join(tmp, "ORMI-%s.AppImage" % name)
                shutil.copyfile(appimage, copy)
                os.chmod(copy, 0o755)
                kinds[name] = ([copy], dict(cert, **env))
                own_files[name] = {copy}
            extraction_cache = os.path.join(session.home, ".cache", "ormi-appimage")
            order = list(kinds)

            # A first start of each: the files a start maps, outside the image's own mount.
            shared_files = set()
            for k in order:
                start_once(session, svc, *kinds[k], collect=shared_files)
            # (The image's mount lives in the session's runtime folder and goes with the program.)
            shared_files = {f for f in shared_files
                            if not f.startswith((tmp + "/", session.runtime_dir + "/", extraction_cache + "/"))}

            cold = {k: {"window": [], "page": []} for k in kinds}
            resident = {k: {"own": [], "shared": []} for k in kinds}
            all_own = set().union(*own_files.values())
            for run in range(cold_rounds):
                for k in order[run % len(order):] + order[:run % len(order)]:
                    if k == "extract":
                        shutil.rmtree(extraction_cache, ignore_errors=True)
                    if not drop_whole_page_cache():
                        benchlib.evict_from_page_cache(shared_files | all_own)
                    resident[k]["own"].append(share(own_files[k]))
                    resident[k]["shared"].append(share(shared_files))
                    w, p = start_once(session, svc, *kinds[k])
                    cold[k]["window"].append(w * 1000)
                    cold[k]["page"].append(p * 1000)

            warm = {k: {"window": [], "page": []} for k in kinds}
            for run in range(warm_rounds):
                for k in order[run % len(order):] + order[:run % len(order)]:
                    w, p = start_once(session, svc, *kinds[k])
                    warm[k]["window"].append(w * 1000)
                    warm[k]["page"].append(p * 1000)

        size = os.path.getsize(appimage)
        print("AppImage: %s (%.1f MiB); %d cold and %d warm rounds; median [min..max]"
              % (os.path.basename(appimage), size / 2**20, cold_rounds, warm_rounds))
        is_cold = {}
        for k in kinds:
            own = max(resident[k]["own"]) if resident[k]["own"] else 1.0
            is_cold[k] = own <= COLD_RESIDENT_LIMIT
            for label, r in (("cold" if is_cold[k] else "warm*", cold[k]), ("warm", warm[k])):
                if r["window"]:
                    print("  %-10s %-6s window %s   page %s" % (k, label, benchlib.spread(r["window"], "ms"),
                                                               benchlib.spread(r["page"], "ms")))
            if resident[k]["own"]:
                print("  %-10s before each cold start, resident: its own files %s, the shared libraries and data"
                      " (%d files) %s" % (k, benchlib.spread([100 * x for x in resident[k]["own"]], "%"),
                                          len(shared_files), benchlib.spread([100 * x for x in resident[k]["shared"]],
                                                                             "%")))
        if not all(is_cold.values()):
            print("  warm*: the page cache kept more than %d%% of the program's files after eviction here, so those"
                  " \"cold\" starts were warm" % (COLD_RESIDENT_LIMIT * 100))
        for name, _ in modes:
            for metric in ("window", "page"):
                benchlib.paired_ratio_line("appimage.%s_warm_%s" % (name, metric), warm[name][metric],
                                           warm["installed"][metric], GOAL if name == "fuse" else None, "ms")
            if cold_rounds:
                tag = "cold" if is_cold[name] and is_cold["installed"] else "warm_uncached"
                for metric in ("window", "page"):
                    benchlib.paired_ratio_line("appimage.%s_%s_%s" % (name, tag, metric), cold[name][metric],
                                               cold["installed"][metric], None, "ms")
        return 0
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
