#!/usr/bin/python3
"""Takes docs/demo.png: the demo window under Xvfb, after a few steps of the tour.

    /usr/bin/python3 scripts/demo-screenshot.py [--build DIR] [--release DIR] [--out PNG]

DIR is a build of the shell against the local stand-in (scripts/demo.sh makes
build/demo; a test build works as well). With --release (a packaging/release.sh
output folder; scripts/demo.sh writes <build>/release) the update check finds that
release, as in the demo; without it the feed answers "no newer release". Runs in a
private X server and session bus of the end-to-end test harness, so it needs no
desktop and leaves none of its windows behind.
"""

import argparse
import os
import sys

here = os.path.dirname(os.path.abspath(__file__))
repo = os.path.dirname(here)
sys.path.insert(0, os.path.join(repo, "tests", "e2e"))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", default=os.path.join(repo, "build", "demo"))
    parser.add_argument("--release", help="release folder to offer in the feed")
    parser.add_argument("--out", default=os.path.join(repo, "docs", "demo.png"))
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    os.environ["ORMI_BIN"] = os.path.join(build, "bin", "ormi-desktop")
    os.environ["ORMI_FIXTURES"] = os.path.join(build, "fixtures")
    os.environ["ORMI_BUILD_DIR"] = build

    import demo
    from harness import Session

    with Session(screen="1280x820x24") as session:
        session.start_tray_watcher()
        session.record_command("xdg-open")
        svc, agents, _ = demo.serve(session, args.release and os.path.abspath(args.release))
        shell = session.start_shell()
        agents.wait_ready("main", timeout=60)
        svc.wait_report({"kind": "version"}, timeout=30)
        for button, report in [("btn-notify", {"kind": "invoke"}), ("link-docs", {"kind": "link"}),
                               ("btn-tray", {"kind": "tray"}), ("btn-deeplink", {"kind": "deeplink"}),
                               ("btn-update", {"kind": "update"})]:
            since = svc.mark()[1]
            demo.press(agents, button)
            svc.wait_report(report, timeout=30, since=since)
        # Let the page paint what the last answers changed before the capture.
        agents.run("main", "await new Promise((ok) => requestAnimationFrame(() => requestAnimationFrame(ok))); return null")
        window = session.x.wait_window(proc=shell, viewable=True, timeout=20)
        session.x.screenshot(args.out, window=window)
    print(args.out)


if __name__ == "__main__":
    main()
