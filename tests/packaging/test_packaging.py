"""Packaging: the installed tree, the AppImage runtime on small images made
here, the contents of the real AppImage, the Debian package of a deb-marked
build and the release made by packaging/release.sh.

Paths of what the build made come from $ORMI_PACKAGING_ARTIFACTS (written by
tests/packaging/CMakeLists.txt)."""

import base64
import ctypes
import glob
import hashlib
import json
import os
import re
import shutil
import signal
import stat
import struct
import subprocess
import sys
import tempfile
import time
import unittest

APP_ID = "dev.solvar.ormi"
BUILD_DIR = os.environ.get("ORMI_BUILD_DIR", "")
SYSTEM_LIB_DIR = "/usr/lib/x86_64-linux-gnu/"


def artifacts():
    with open(os.environ["ORMI_PACKAGING_ARTIFACTS"]) as fh:
        return json.load(fh)


# Every file an installation consists of, relative to its prefix.
INSTALLED = {
    "bin/ormi-desktop",
    "lib/ormi-desktop/libormi-shell.so",
    # The HTTP module (libcurl's side of the update client), loaded on the first request.
    "lib/ormi-desktop/libormi-http.so",
    "lib/ormi-desktop/web-extensions/libshellkit-webext.so",
    "share/applications/%s.desktop" % APP_ID,
    "share/metainfo/%s.metainfo.xml" % APP_ID,
} | {"share/icons/hicolor/%s/apps/%s.%s" % (size, name, ext)
     # The icon under the identifier (the desktop entry's) and the executable's name (what notifications name).
     for name in (APP_ID, "ormi-desktop")
     for size, ext in (("32x32", "png"), ("128x128", "png"), ("256x256", "png"), ("scalable", "svg"))}

# Finds an icon name in the icon theme of the data directories given (argv[2:]) as a
# notification server does, with GTK: prints the file, or nothing.
ICON_LOOKUP = """
import os, sys, gi
gi.require_version("Gtk", "3.0")
from gi.repository import Gtk
theme = Gtk.IconTheme.new()
theme.set_search_path([os.path.join(d, "icons") for d in sys.argv[2:]])
info = theme.lookup_icon(sys.argv[1], 48, 0)
print(info.get_filename() if info else "")
"""


def run(argv, **kw):
    kw.setdefault("stdout", subprocess.PIPE)
    kw.setdefault("stderr", subprocess.PIPE)
    kw.setdefault("stdin", subprocess.DEVNULL)
    kw.setdefault("timeout", 60)
    return subprocess.run(argv, text=True, **kw)


def tree(root):
    """{relative path: (kind, mode, content digest or link target)} of everything under root."""
    out = {}
    for base, dirs, files in os.walk(root):
        for name in dirs + files:
            path = os.path.join(base, name)
            rel = os.path.relpath(path, root)
            st = os.lstat(path)
            if stat.S_ISLNK(st.st_mode):
                out[rel] = ("link", None, os.readlink(path))
            elif stat.S_ISDIR(st.st_mode):
                out[rel] = ("dir", stat.S_IMODE(st.st_mode), None)
            else:
                with open(path, "rb") as fh:
                    out[rel] = ("file", stat.S_IMODE(st.st_mode), hashlib.sha256(fh.read()).hexdigest())
    return out


def files_only(t):
    return {p for p, (kind, _, _) in t.items() if kind != "dir"}


def png_size(path):
    with open(path, "rb") as fh:
        head = fh.read(24)
    assert head[:8] == b"\x89PNG\r\n\x1a\n", path
    return struct.unpack(">II", head[16:24])


def read_at(path, offset, size):
    with open(path, "rb") as fh:
        fh.seek(offset)
        return fh.read(size)


def fuse_usable():
    try:
        os.close(os.open("/dev/fuse", os.O_RDWR))
    except OSError:
        return False
    return os.geteuid() == 0 or shutil.which("fusermount3") is not None


def mounted(path):
    path = os.path.realpath(path)
    with open("/proc/self/mountinfo") as fh:
        return any(line.split()[4] == path for line in fh)


def wait_for(cond, timeout=20, message="condition"):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = cond()
        if value:
            return value
        time.sleep(0.02)
    raise AssertionError("timed out waiting for " + message)


def make_appimage(runtime, appdir, out):
    """runtime + "AI\\x02" mark + squashfs of appdir, as build-appimage.sh assembles it."""
    image = out + ".squashfs"
    subprocess.run(["mksquashfs", appdir, image, "-comp", "gzip", "-noappend", "-all-root", "-quiet",
                    "-no-progress"], check=True, stdout=subprocess.DEVNULL)
    with open(out, "wb") as dst:
        with open(runtime, "rb") as src:
            dst.write(src.read())
        dst.seek(8)
        dst.write(b"AI\x02")
        dst.seek(0, os.SEEK_END)
        with open(image, "rb") as src:
            dst.write(src.read())
    os.unlink(image)
    os.chmod(out, 0o755)
    return out


# AppRun of the small test images: records what it was given as JSON in $PROBE_OUT,
# then behaves as $PROBE_ACT says (exit with a status, or sleep until signalled).
PROBE_APPRUN = """#!/bin/sh
is_mount=false
mountpoint -q "$APPDIR" && is_mount=true
/usr/bin/python3 - "$PROBE_OUT" "$APPIMAGE" "$APPDIR" "$ARGV0" "$OWD" "${0%/*}" "$is_mount" "$$" "$@" <<'EOF'
import json, os, sys
_, out, appimage, appdir, argv0, owd, here, is_mount, pid, *args = sys.argv
with open(out + ".tmp", "w") as fh:
    json.dump({"APPIMAGE": appimage, "APPDIR": appdir, "ARGV0": argv0, "OWD": owd, "here": here,
               "mount": is_mount == "true", "pid": int(pid), "args": args}, fh)
os.rename(out + ".tmp", out)
EOF
case "$PROBE_ACT" in
  sleep) exec sleep 120 ;;
  sleep-from-image) exec "${0%/*}/usr/bin/sleep" 120 ;;
  *) exit "${PROBE_ACT:-0}" ;;
esac
"""


class InstallTree(unittest.TestCase):
    """cmake --install puts exactly the shell, its extension and its desktop metadata in place."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="ormi-install-")
        cls.prefix = os.path.join(cls.tmp, "usr")
        r = run(["cmake", "--install", BUILD_DIR, "--prefix", cls.prefix], timeout=120)
        assert r.returncode == 0, r.stderr

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def test_installs_exactly_the_application_files(self):
        self.assertEqual(files_only(tree(self.prefix)), INSTALLED)
        self.assertTrue(os.access(os.path.join(self.prefix, "bin/ormi-desktop"), os.X_OK))

    def test_shell_library_binds_its_symbols_when_loaded(self):
        # The program loads it lazily (its dependencies bind on first call); its own
        # references must still be bound at load, so that a host lacking a symbol the
        # shell needs fails at start with "cannot load the shell" rather than mid-run.
        dynamic = run(["readelf", "-d", os.path.join(self.prefix, "lib/ormi-desktop/libormi-shell.so")]).stdout
        self.assertRegex(dynamic, r"\(FLAGS\)\s+.*\bBIND_NOW\b|\(FLAGS_1\)\s+Flags:.*\bNOW\b")

    def test_icons_have_the_sizes_of_their_folders(self):
        for name in (APP_ID, "ormi-desktop"):
            for size in (32, 128, 256):
                path = os.path.join(self.prefix, "share/icons/hicolor/%dx%d/apps/%s.png" % (size, size, name))
                self.assertEqual(png_size(path), (size, size), path)
            with open(os.path.join(self.prefix, "share/icons/hicolor/scalable/apps/%s.svg" % name)) as fh:
                self.assertIn("<svg", fh.read())

    def test_desktop_entry_is_the_packaged_one_and_valid(self):
        installed = os.path.join(self.prefix, "share/applications/%s.desktop" % APP_ID)
        with open(installed, "rb") as a, open(os.path.join(artifacts()["source_dir"], "packaging",
                                                           APP_ID + ".desktop"), "rb") as b:
            self.assertEqual(a.read(), b.read())
        r = run(["desktop-file-validate", installed])
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)

    def test_metainfo_names_this_version_and_validates_with_the_tree(self):
        with open(os.path.join(self.prefix, "share/metainfo/%s.metainfo.xml" % APP_ID)) as fh:
            text = fh.read()
        self.assertRegex(text, r'<release version="%s" date="\d{4}-\d\d-\d\d"/>' % re.escape(artifacts()["version"]))
        # validate-tree also checks that the launchable desktop entry and the icon are there.
        r = run(["appstreamcli", "validate-tree", "--no-net", "--pedantic", self.tmp])
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)


class AppImageRuntime(unittest.TestCase):
    """The runtime on small images: both run modes, its options, signals and the extraction cache."""

    def setUp(self):
        self.runtime = artifacts()["runtime"]
        self.tmp = tempfile.mkdtemp(prefix="ormi-runtime-")
        os.chmod(self.tmp, 0o755)
        self.appdir = os.path.join(self.tmp, "AppDir")
        os.makedirs(os.path.join(self.appdir, "usr", "share", "doc"))
        os.makedirs(os.path.join(self.appdir, "locked"))
        with open(os.path.join(self.appdir, "AppRun"), "w") as fh:
            fh.write(PROBE_APPRUN)
        os.chmod(os.path.join(self.appdir, "AppRun"), 0o755)
        with open(os.path.join(self.appdir, "usr", "share", "doc", "notes.txt"), "wb") as fh:
            fh.write(os.urandom(300000))
        os.chmod(os.path.join(self.appdir, "usr", "share", "doc", "notes.txt"), 0o640)
        os.symlink("usr/share/doc/notes.txt", os.path.join(self.appdir, "notes"))
        os.chmod(os.path.join(self.appdir, "locked"), 0o555)
        self.image = make_appimage(self.runtime, self.appdir, os.path.join(self.tmp, "Probe.AppImage"))
        self.home = os.path.join(self.tmp, "home")
        os.makedirs(self.home)
        self.env = {k: v for k, v in os.environ.items()
                    if not k.startswith(("APPIMAGE", "APPDIR", "XDG_", "ARGV0", "OWD"))}
        self.env.update({"HOME": self.home, "XDG_RUNTIME_DIR": os.path.join(self.tmp, "run"),
                         "PROBE_OUT": os.path.join(self.tmp, "probe.json")})
        os.makedirs(self.env["XDG_RUNTIME_DIR"], mode=0o700)
        self.procs = []

    def tearDown(self):
        for p in self.procs:
            if p.poll() is None:
                p.kill()
                p.wait()
        for line in open("/proc/self/mountinfo"):
            if line.split()[4].startswith(self.tmp):
                subprocess.run(["umount", "-l", line.split()[4]], stderr=subprocess.DEVNULL)
        subprocess.run(["chmod", "-R", "u+w", self.tmp])
        shutil.rmtree(self.tmp, ignore_errors=True)

    def modes(self):
        """(name, extra environment) of each run mode this machine offers."""
        out = [("extract", {"APPIMAGE_EXTRACT_AND_RUN": "1"})]
        if fuse_usable():
            out.insert(0, ("fuse", {}))
        return out

    def probe(self, argv, env=None, cwd=None):
        if os.path.exists(self.env["PROBE_OUT"]):
            os.unlink(self.env["PROBE_OUT"])
        r = run(argv, env=dict(self.env, **(env or {})), cwd=cwd or self.tmp)
        with open(self.env["PROBE_OUT"]) as fh:
            return r, json.load(fh)

    def test_image_follows_the_elf_part(self):
        with open(self.runtime, "rb") as fh:
            self.assertEqual(fh.read(4), b"\x7fELF")
        self.assertEqual(read_at(self.image, 8, 3), b"AI\x02")
        r = run([self.image, "--appimage-offset"])
        self.assertEqual(r.returncode, 0, r.stderr)
        offset = int(r.stdout)
        self.assertEqual(offset, os.path.getsize(self.runtime))
        self.assertEqual(read_at(self.image, offset, 4), b"hsqs")
        sections = run(["readelf", "-S", "-W", self.runtime]).stdout
        self.assertIn(".upd_info", sections)
        self.assertIn(".sha256_sig", sections)
        self.assertNotIn("Requesting program interpreter", run(["readelf", "-l", self.runtime]).stdout)

    def test_runs_apprun_with_the_appimage_environment_and_arguments(self):
        link = os.path.join(self.tmp, "ormi-link")
        os.symlink(self.image, link)
        cwd = os.path.join(self.tmp, "work dir")
        os.makedirs(cwd)
        for name, env in self.modes():
            with self.subTest(mode=name):
                r, seen = self.probe([link, "two words", "", "--flag"], env=dict(env, PROBE_ACT="7"), cwd=cwd)
                self.assertEqual(r.returncode, 7, r.stderr)
                self.assertEqual(seen["APPIMAGE"], self.image)
                self.assertEqual(seen["ARGV0"], link)
                self.assertEqual(seen["OWD"], cwd)
                self.assertEqual(seen["args"], ["two words", "", "--flag"])
                self.assertEqual(seen["here"], seen["APPDIR"])
                self.assertEqual(seen["mount"], name == "fuse")
                if name == "fuse":
                    self.assertTrue(seen["APPDIR"].startswith(self.env["XDG_RUNTIME_DIR"] + "/"), seen)
                    # Unmounted and removed once the app has ended.
                    self.assertFalse(mounted(seen["APPDIR"]))
                    self.assertFalse(os.path.exists(seen["APPDIR"]))
                else:
                    self.assertEqual(os.path.dirname(seen["APPDIR"]), os.path.join(self.home, ".cache",
                                                                                  "ormi-appimage"))
                    self.assertEqual(stat.S_IMODE(os.stat(seen["APPDIR"]).st_mode), 0o700)
                    self.assertEqual(tree(seen["APPDIR"]), tree(self.appdir))

    def test_termination_signals_reach_the_app(self):
        for name, env in self.modes():
            with self.subTest(mode=name):
                if os.path.exists(self.env["PROBE_OUT"]):
                    os.unlink(self.env["PROBE_OUT"])
                p = subprocess.Popen([self.image], env=dict(self.env, PROBE_ACT="sleep", **env),
                                     stdin=subprocess.DEVNULL, stderr=subprocess.PIPE)
                self.procs.append(p)
                wait_for(lambda: os.path.exists(self.env["PROBE_OUT"]), message="AppRun to start")
                with open(self.env["PROBE_OUT"]) as fh:
                    seen = json.load(fh)
                # Extracted images run in the runtime's own process; a mounted one in a child.
                self.assertEqual(seen["pid"] == p.pid, name == "extract")
                p.send_signal(signal.SIGTERM)
                self.assertEqual(p.wait(timeout=20), -signal.SIGTERM)
                if name == "fuse":
                    self.assertFalse(mounted(seen["APPDIR"]))
                    self.assertFalse(os.path.exists(seen["APPDIR"]))

    def test_extracts_once_per_file_and_again_for_a_changed_file(self):
        env = {"APPIMAGE_EXTRACT_AND_RUN": "1"}
        cache = os.path.join(self.home, ".cache", "ormi-appimage")
        # Several first starts at once share one extraction.
        starts = [subprocess.Popen([self.image], env=dict(self.env, PROBE_OUT=os.path.join(self.tmp, "p%d.json" % i),
                                                          **env), stdin=subprocess.DEVNULL)
                  for i in range(4)]
        self.procs += starts
        self.assertEqual([p.wait(timeout=60) for p in starts], [0] * 4)
        dirs = set()
        for i in range(4):
            with open(os.path.join(self.tmp, "p%d.json" % i)) as fh:
                dirs.add(json.load(fh)["APPDIR"])
        self.assertEqual(len(dirs), 1)
        self.assertEqual(os.listdir(cache), [os.path.basename(dirs.pop())])
        first = os.listdir(cache)[0]
        apprun_inode = os.stat(os.path.join(cache, first, "AppRun")).st_ino

        _, seen = self.probe([self.image], env=env)
        self.assertEqual(os.path.basename(seen["APPDIR"]), first)
        self.assertEqual(os.stat(os.path.join(cache, first, "AppRun")).st_ino, apprun_inode)

        # A new file at the same path (as an update leaves it) is a new identity.
        replacement = make_appimage(self.runtime, self.appdir, self.image + ".new")
        os.rename(replacement, self.image)
        _, seen = self.probe([self.image], env=env)
        self.assertNotEqual(os.path.basename(seen["APPDIR"]), first)
        # The copy of the file that was replaced is gone: nothing runs from it.
        self.assertEqual(os.listdir(cache), [os.path.basename(seen["APPDIR"])])

    def test_keeps_the_current_files_copy_and_copies_in_use(self):
        env = {"APPIMAGE_EXTRACT_AND_RUN": "1"}
        cache = os.path.join(self.home, ".cache", "ormi-appimage")
        shutil.copy2("/bin/sleep", os.path.join(self.appdir, "usr", "sleep"))
        os.makedirs(os.path.join(self.appdir, "usr", "bin"))
        os.rename(os.path.join(self.appdir, "usr", "sleep"), os.path.join(self.appdir, "usr", "bin", "sleep"))

        def replace_image():
            os.rename(make_appimage(self.runtime, self.appdir, self.image + ".new"), self.image)

        # A shell keeps running from the copy of the first file (here: a program of the image).
        replace_image()
        running = subprocess.Popen([self.image], env=dict(self.env, PROBE_ACT="sleep-from-image", **env),
                                   stdin=subprocess.DEVNULL)
        self.procs.append(running)
        wait_for(lambda: os.path.exists(self.env["PROBE_OUT"]), message="AppRun to start")
        with open(self.env["PROBE_OUT"]) as fh:
            in_use = os.path.basename(json.load(fh)["APPDIR"])
        wait_for(lambda: os.readlink("/proc/%d/exe" % running.pid).startswith(os.path.join(cache, in_use) + "/"),
                 message="the program of the image to run")
        # Two updates later: the copy in use stays, the one in between went.
        replace_image()
        _, seen = self.probe([self.image], env=env)
        between = os.path.basename(seen["APPDIR"])
        replace_image()
        _, seen = self.probe([self.image], env=env)
        current = os.path.basename(seen["APPDIR"])
        self.assertEqual(sorted(os.listdir(cache)), sorted([in_use, current]))
        self.assertNotIn(between, os.listdir(cache))
        # Once nothing runs from it, a start (in either mode) removes it as well.
        running.kill()
        running.wait()
        for name, mode_env in self.modes():
            with self.subTest(mode=name):
                _, seen = self.probe([self.image], env=mode_env)
                self.assertEqual(os.listdir(cache), [current])
        # Names and owners that are not the runtime's stay.
        os.makedirs(os.path.join(cache, "notes"))
        os.makedirs(os.path.join(cache, "0123456789abcdeF"))
        replace_image()
        self.probe([self.image], env=env)
        self.assertIn("notes", os.listdir(cache))
        self.assertIn("0123456789abcdeF", os.listdir(cache))
        self.assertEqual(len(os.listdir(cache)), 3)

    @unittest.skipUnless(os.geteuid() == 0, "needs root to run as a user without access to /dev/fuse")
    def test_without_access_to_dev_fuse_the_image_is_extracted(self):
        nobody = 65534
        os.chown(self.home, nobody, nobody)
        os.chown(self.env["XDG_RUNTIME_DIR"], nobody, nobody)
        os.chmod(self.tmp, 0o777)
        if stat.S_IMODE(os.stat("/dev/fuse").st_mode) & 0o006:
            self.skipTest("/dev/fuse is open to every user here")
        r, seen = self.probe(["setpriv", "--reuid=%d" % nobody, "--regid=%d" % nobody, "--clear-groups",
                              self.image, "x"])
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertFalse(seen["mount"])
        self.assertTrue(seen["APPDIR"].startswith(os.path.join(self.home, ".cache", "ormi-appimage") + "/"))
        self.assertEqual(seen["args"], ["x"])

    def test_extract_option_writes_squashfs_root(self):
        cwd = os.path.join(self.tmp, "out")
        os.makedirs(cwd)
        r = run([self.image, "--appimage-extract"], cwd=cwd)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("squashfs-root/usr/share/doc/notes.txt", r.stdout.splitlines())
        self.assertEqual(tree(os.path.join(cwd, "squashfs-root")), tree(self.appdir))

        only = os.path.join(self.tmp, "only")
        os.makedirs(only)
        r = run([self.image, "--appimage-extract", "usr/*"], cwd=only)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(files_only(tree(os.path.join(only, "squashfs-root"))), {"usr/share/doc/notes.txt"})

    def test_integration_keeps_the_users_other_settings_and_quotes_an_unusual_path(self):
        # An image with the files integration reads: the desktop entry at its top and one icon.
        with open(os.path.join(artifacts()["source_dir"], "packaging", APP_ID + ".desktop")) as fh:
            entry_text = fh.read()
        with open(os.path.join(self.appdir, APP_ID + ".desktop"), "w") as fh:
            fh.write(entry_text)
        icons = os.path.join(self.appdir, "usr/share/icons/hicolor/32x32/apps")
        os.makedirs(icons)
        shutil.copy(os.path.join(artifacts()["source_dir"], "icons", "32x32.png"), os.path.join(icons, APP_ID + ".png"))
        folder = os.path.join(self.tmp, "Apps & \"my\" $files")
        os.makedirs(folder)
        image = make_appimage(self.runtime, self.appdir, os.path.join(folder, "ORMI.AppImage"))
        mimeapps = os.path.join(self.home, ".config", "mimeapps.list")
        os.makedirs(os.path.dirname(mimeapps))
        users = ("[Added Associations]\ntext/html=firefox.desktop;\n\n[Default Applications]\n"
                 "x-scheme-handler/ormi=other.desktop\ntext/html=firefox.desktop\n")
        with open(mimeapps, "w") as fh:
            fh.write(users)
        # Someone else's icon under one of the names stays theirs.
        foreign = os.path.join(self.home, ".local/share/icons/hicolor/32x32/apps/ormi-desktop.png")
        os.makedirs(os.path.dirname(foreign))
        with open(foreign, "wb") as fh:
            fh.write(b"not ours")

        r = run([image, "--appimage-integrate"], env=self.env)
        self.assertEqual(r.returncode, 0, r.stderr)
        entry = os.path.join(self.home, ".local/share/applications", APP_ID + ".desktop")
        self.assertEqual(run(["desktop-file-validate", entry]).returncode, 0)
        # GIO reads the entry and takes the quoted path apart again as it does to launch it.
        probe = ("import sys; from gi.repository import Gio, GLib; "
                 "a = Gio.DesktopAppInfo.new_from_filename(sys.argv[1]); "
                 "print(GLib.shell_parse_argv(a.get_commandline())[1][0])")
        self.assertEqual(run([sys.executable, "-c", probe, entry]).stdout.strip(), image)
        with open(mimeapps) as fh:
            self.assertEqual(fh.read(), users.replace("ormi=other.desktop", "ormi=%s.desktop" % APP_ID))
        with open(foreign, "rb") as fh:
            self.assertEqual(fh.read(), b"not ours")
        with open(entry) as fh:
            self.assertIn("\nX-ORMI-AppImage-Integration=icons/hicolor/32x32/apps/%s.png\n" % APP_ID, fh.read())

        r = run([image, "--appimage-unintegrate"], env=self.env)
        self.assertEqual(r.returncode, 0, r.stderr)
        with open(mimeapps) as fh:
            self.assertEqual(fh.read(), users.replace("x-scheme-handler/ormi=other.desktop\n", ""))
        self.assertFalse(os.path.exists(entry))
        self.assertEqual(files_only(tree(os.path.join(self.home, ".local"))),
                         {"share/icons/hicolor/32x32/apps/ormi-desktop.png"})

    def test_option_errors(self):
        r = run([self.image, "--appimage-frobnicate"])
        self.assertEqual(r.returncode, 2)
        self.assertIn("unknown option --appimage-frobnicate", r.stderr)
        r = run([self.image, "--appimage-help"])
        self.assertEqual(r.returncode, 0)
        self.assertIn("--appimage-extract", r.stdout)
        bare = os.path.join(self.tmp, "bare")
        shutil.copy(self.runtime, bare)
        r = run([bare])
        self.assertEqual(r.returncode, 1)
        self.assertIn("carries no squashfs image", r.stderr)


def host_packages():
    """libgtk-3-0, libwebkit2gtk-4.1-0, Essential and required packages and what they depend on
    without alternatives: the packages an AppImage may take from a Debian 12 host."""
    out = run(["dpkg-query", "-W", "-f=${Package}\t${Essential}\t${Priority}\t${Pre-Depends}, ${Depends}\n"]).stdout
    deps, todo = {}, ["libgtk-3-0", "libwebkit2gtk-4.1-0"]
    for line in out.splitlines():
        name, essential, priority, depends = line.split("\t")
        deps[name] = [d.split("(")[0].split(":")[0].strip() for d in depends.split(",") if d.strip() and "|" not in d]
        if essential == "yes" or priority == "required":
            todo.append(name)
    host = set()
    while todo:
        p = todo.pop()
        if p in host or p not in deps:
            continue
        host.add(p)
        todo.extend(deps[p])
    return host


def forms(path):
    """The names dpkg may know a library by under merged /usr."""
    out = []
    for p in (path, os.path.realpath(path)):
        out += [p, p[4:] if p.startswith("/usr/") else "/usr" + p]
    return out


def owners(paths):
    """{path: Debian package shipping it, or None}, from one dpkg query."""
    all_forms = sorted({f for p in paths for f in forms(p)})
    known = {}
    for line in run(["dpkg-query", "-S"] + all_forms).stdout.splitlines():
        packages, _, path = line.partition(": ")
        known[path] = packages.split(",")[0].split(":")[0].strip()
    return {p: next((known[f] for f in forms(p) if f in known), None) for p in paths}


class AppImageContents(unittest.TestCase):
    """The real AppImage: its layout, its AppDir and which libraries it brings."""

    @classmethod
    def setUpClass(cls):
        cls.a = artifacts()
        cls.tmp = tempfile.mkdtemp(prefix="ormi-appimage-")
        r = run([cls.a["appimage"], "--appimage-extract"], cwd=cls.tmp, timeout=120)
        assert r.returncode == 0, r.stderr
        cls.root = os.path.join(cls.tmp, "squashfs-root")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def test_is_a_type_2_appimage_named_after_the_version(self):
        path = self.a["appimage"]
        self.assertEqual(os.path.basename(path), "ORMI-%s-x86_64.AppImage" % self.a["version"])
        self.assertEqual(read_at(path, 0, 4), b"\x7fELF")
        self.assertEqual(read_at(path, 8, 3), b"AI\x02")
        offset = int(run([path, "--appimage-offset"]).stdout)
        self.assertEqual(offset, os.path.getsize(self.a["runtime"]))
        self.assertEqual(read_at(path, offset, 4), b"hsqs")
        self.assertEqual(stat.S_IMODE(os.stat(path).st_mode) & 0o111, 0o111)

    def test_appdir_holds_apprun_entry_icon_and_the_installation(self):
        t = tree(self.root)
        self.assertEqual(t["AppRun"][:2], ("file", 0o755))
        self.assertEqual(t[".DirIcon"], ("link", None, APP_ID + ".png"))
        self.assertEqual(png_size(os.path.join(self.root, APP_ID + ".png")), (256, 256))
        for rel in INSTALLED:
            self.assertIn("usr/" + rel, t)
        entry = os.path.join(self.root, APP_ID + ".desktop")
        with open(entry) as fh:
            text = fh.read()
        self.assertIn("\nX-AppImage-Version=%s\n" % self.a["version"], text)
        self.assertIn("\nExec=ormi-desktop %u\n", text)
        self.assertRegex(text, r"\nMimeType=.*x-scheme-handler/ormi;")
        r = run(["desktop-file-validate", entry])
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        # Nothing but the installation, the bundled libraries and the top-level files.
        extra = {p for p in files_only(t) if p.startswith("usr/")} - {"usr/" + p for p in INSTALLED}
        self.assertTrue(all(p.startswith("usr/lib/ormi-desktop/lib/") for p in extra), extra)
        self.assertEqual(files_only(t) - extra - {"usr/" + p for p in INSTALLED},
                         {"AppRun", ".DirIcon", APP_ID + ".desktop", APP_ID + ".png"})

    def test_brings_every_library_a_gtk_and_webkit_host_may_lack_and_no_other(self):
        exe = os.path.join(self.root, "usr/bin/ormi-desktop")
        shell = os.path.join(self.root, "usr/lib/ormi-desktop/libormi-shell.so")
        ext = glob.glob(os.path.join(self.root, "usr/lib/ormi-desktop/web-extensions/*.so"))
        self.assertIn("$ORIGIN/../lib/ormi-desktop/lib", run(["readelf", "-d", exe]).stdout)
        self.assertIn("$ORIGIN/lib", run(["readelf", "-d", shell]).stdout)
        # The HTTP module, which the shell loads on first use, finds its libraries as the shell library does.
        http_module = os.path.join(self.root, "usr/lib/ormi-desktop/libormi-http.so")
        self.assertIn("$ORIGIN/lib", run(["readelf", "-d", http_module]).stdout)
        bundle = os.path.join(self.root, "usr/lib/ormi-desktop/lib")
        ldd = run(["ldd", exe, shell, http_module] + ext).stdout
        self.assertNotIn("not found", ldd)
        resolved = {os.path.normpath(m.group(1)) for m in re.finditer(r"=> (/\S+)", ldd)}
        bundled = {lib for lib in resolved if lib.startswith(bundle + "/")}
        self.assertEqual({os.path.basename(lib) for lib in bundled}, set(os.listdir(bundle)))
        system = {"/usr/lib/x86_64-linux-gnu/" + os.path.basename(lib) for lib in bundled}
        owner = owners(sorted((resolved - bundled) | system))
        host = host_packages()
        for lib in sorted(system):
            # Bundled: something the host does not guarantee.
            self.assertNotIn(owner[lib], host, lib)
        for lib in sorted(resolved - bundled):
            self.assertIn(owner[lib], host, lib)
        # The host's own GUI stack is never bundled.
        for name in os.listdir(bundle):
            self.assertFalse(re.match(r"lib(gtk|gdk|webkit2gtk|javascriptcore|glib|gobject|gio|c|stdc\+\+)[-.]",
                                      name), name)


    def test_a_host_without_gtk_or_webkitgtk_is_told_what_to_install(self):
        # The real AppImage in a mount namespace where the system's library is an empty file.
        if os.geteuid() != 0:
            self.skipTest("needs root for a mount namespace of its own")
        home = os.path.join(self.tmp, "home-missing")
        os.makedirs(home, exist_ok=True)
        env = {"PATH": "/usr/bin:/bin", "HOME": home, "APPIMAGE_EXTRACT_AND_RUN": "1",
               "DBUS_SESSION_BUS_ADDRESS": "unix:path=" + os.path.join(home, "no-bus")}
        for soname, name, packages in (
                ("libwebkit2gtk-4.1.so.0", "WebKitGTK 4.1", ("libwebkit2gtk-4.1-0", "webkit2gtk4.1", "webkit2gtk-4.1")),
                ("libgtk-3.so.0", "GTK 3", ("libgtk-3-0", "gtk3", "gtk3"))):
            with self.subTest(soname):
                real = os.path.realpath(SYSTEM_LIB_DIR + soname)
                r = run(["unshare", "--mount", "--propagation", "private", "sh", "-c",
                         'mount --bind /dev/null "$1" && exec "$2"', "sh", real, self.a["appimage"]],
                        env=env, timeout=120)
                self.assertEqual(r.returncode, 127, r.stderr)
                self.assertIn("ORMI needs %s (%s), which cannot be loaded: " % (name, soname), r.stderr)
                debian, fedora, arch = packages
                self.assertIn("Debian, Ubuntu:  sudo apt install %s\n" % debian, r.stderr)
                self.assertIn("Fedora:          sudo dnf install %s\n" % fedora, r.stderr)
                self.assertIn("Arch Linux:      sudo pacman -S %s\n" % arch, r.stderr)


class Release(unittest.TestCase):
    """packaging/release.sh made the next release: the AppImage, its signature and the manifest."""

    def setUp(self):
        self.a = artifacts()
        self.dir = self.a["next_release"]
        self.name = "ORMI-%s-x86_64.AppImage" % self.a["next_version"]

    def test_signature_and_manifest(self):
        image = os.path.join(self.dir, self.name)
        with open(image + ".minisig", "rb") as fh:
            minisig = fh.read()
        with open(image + ".sig") as fh:
            sig = fh.read()
        self.assertEqual(base64.b64decode(sig, validate=True), minisig)
        r = run(["minisign", "-V", "-p", os.path.join(self.a["fixtures"], "minisign", "key.pubfile"),
                 "-m", image, "-x", image + ".minisig"])
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertIn("ORMI %s linux-x86_64-appimage" % self.a["next_version"], r.stdout)
        with open(os.path.join(self.dir, "latest.json")) as fh:
            manifest = json.load(fh)
        self.assertEqual(manifest["version"], self.a["next_version"])
        self.assertRegex(manifest["pub_date"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$")
        patch = self.name + ".from-%s.delta" % self.a["version"]
        with open(os.path.join(self.dir, patch + ".sig")) as fh:
            patch_sig = fh.read()
        # The patch names what a shell needs to apply it: this format, the libzstd that made it (the
        # one of this machine, which built it) and the level the AppImage's blocks are packed at.
        libzstd = ctypes.CDLL("libzstd.so.1")
        libzstd.ZSTD_versionString.restype = ctypes.c_char_p
        self.assertEqual(manifest["platforms"], {"linux-x86_64-appimage": {
            "url": "https://127.0.0.1:47443/files/" + self.name, "signature": sig,
            "patches": {self.a["version"]: {"url": "https://127.0.0.1:47443/files/" + patch, "signature": patch_sig,
                                            "format": 3, "zstd": libzstd.ZSTD_versionString().decode(),
                                            "level": 3}}}})

    def test_the_patch_from_the_earlier_release(self):
        """--patch-from the test build's AppImage: a signed patch, smaller than the new AppImage,
        that the release build's ormi-delta applies to the earlier AppImage to give exactly the new one."""
        image = os.path.join(self.dir, self.name)
        patch = image + ".from-%s.delta" % self.a["version"]
        with open(patch + ".minisig", "rb") as fh:
            minisig = fh.read()
        with open(patch + ".sig") as fh:
            self.assertEqual(base64.b64decode(fh.read(), validate=True), minisig)
        r = run(["minisign", "-V", "-p", os.path.join(self.a["fixtures"], "minisign", "key.pubfile"),
                 "-m", patch, "-x", patch + ".minisig"])
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertRegex(r.stdout, r"Trusted comment: ORMI patch %s %s linux-x86_64-appimage \d{4}-\d\d-\d\dT"
                         % (re.escape(self.a["version"]), re.escape(self.a["next_version"])))
        self.assertLess(os.path.getsize(patch), os.path.getsize(image))
        self.assertEqual(stat.S_IMODE(os.stat(patch).st_mode), 0o644)
        with tempfile.TemporaryDirectory() as tmp:
            rebuilt = os.path.join(tmp, "rebuilt")
            r = run([os.path.join(self.a["next_build"], "bin", "ormi-delta"), "apply", self.a["appimage"], patch, rebuilt])
            self.assertEqual(r.returncode, 0, r.stderr)
            with open(rebuilt, "rb") as a, open(image, "rb") as b:
                self.assertTrue(a.read() == b.read(), "the patch rebuilds the new AppImage")

    def test_the_release_carries_its_version(self):
        with tempfile.TemporaryDirectory() as tmp:
            r = run([os.path.join(self.dir, self.name), "--appimage-extract", "usr/share/metainfo/*"], cwd=tmp)
            self.assertEqual(r.returncode, 0, r.stderr)
            with open(os.path.join(tmp, "squashfs-root/usr/share/metainfo/%s.metainfo.xml" % APP_ID)) as fh:
                self.assertIn('<release version="%s"' % self.a["next_version"], fh.read())

    def test_refuses_bad_input_before_building(self):
        script = os.path.join(self.a["source_dir"], "packaging", "release.sh")
        key = os.path.join(self.a["fixtures"], "minisign", "key.sec")
        cases = [
            (["1.2", key], "1.2 is not a semantic version"),
            (["1.2.3", "/nonexistent/key.sec"], "no secret key at /nonexistent/key.sec"),
            (["1.2.3"], "usage:"),
            (["--build-dir", self.used_folder(), "1.2.3", key], "is in use and was not made by this script"),
            (["--reuse-build-dir", "1.2.3", key], "--reuse-build-dir is for --unreleased test builds only"),
            (["--patch-from", "/nonexistent/old.AppImage", "1.2.3", key], "no earlier AppImage at /nonexistent/old.AppImage"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                r = run(["bash", script] + args)
                self.assertNotEqual(r.returncode, 0)
                self.assertIn(message, r.stderr)


    def used_folder(self):
        folder = tempfile.mkdtemp(prefix="ormi-used-build-")
        self.addCleanup(shutil.rmtree, folder, ignore_errors=True)
        with open(os.path.join(folder, "CMakeCache.txt"), "w") as fh:
            fh.write("# someone else's build\n")
        return folder


def release_info(image):
    """What the shell inside `image` says of itself (ormi-desktop --release-info), as a dict."""
    with tempfile.TemporaryDirectory() as tmp:
        r = run([image, "--appimage-extract"], cwd=tmp, timeout=120)
        assert r.returncode == 0, r.stderr
        r = run([os.path.join(tmp, "squashfs-root", "usr", "bin", "ormi-desktop"), "--release-info"])
        assert r.returncode == 0, r.stderr
    return dict(line.split(" ", 1) for line in r.stdout.splitlines())


class ReleaseTwiceInOneFolder(unittest.TestCase):
    """release.sh run again in the same build folder with another signing key: the AppImage it
    signs carries the new key, whether the folder is built from scratch (the default) or,
    for test builds, incrementally."""

    VERSION = "0.4.0"

    def setUp(self):
        self.a = artifacts()
        self.tmp = tempfile.mkdtemp(prefix="ormi-release-twice-")
        self.addCleanup(shutil.rmtree, self.tmp, ignore_errors=True)
        self.folder = os.path.join(self.a["nested"], "release-twice")
        shutil.rmtree(self.folder, ignore_errors=True)
        self.addCleanup(shutil.rmtree, self.folder, ignore_errors=True)
        self.keys = [self.new_key("one"), self.new_key("two")]

    def new_key(self, name):
        pub, sec = os.path.join(self.tmp, name + ".pub"), os.path.join(self.tmp, name + ".key")
        r = run(["minisign", "-G", "-W", "-p", pub, "-s", sec])
        self.assertEqual(r.returncode, 0, r.stderr)
        with open(pub, "rb") as fh:
            return pub, sec, base64.b64encode(fh.read()).decode()

    def release(self, key, *options):
        pub, sec, pub_b64 = key
        out = os.path.join(self.tmp, "out")
        jobs = str(max(1, (os.cpu_count() or 2) // 2))
        r = run(["bash", os.path.join(self.a["source_dir"], "packaging", "release.sh"), "--unreleased", *options,
                 "--build-dir", self.folder, "--out", out, "--base-url", "https://127.0.0.1:47443/files",
                 *self.a["release_settings"], "-DORMI_UPDATER_PUBKEY=" + pub_b64, self.VERSION, sec],
                env=dict(os.environ, ORMI_RELEASE_JOBS=jobs), timeout=1500)
        self.assertEqual(r.returncode, 0, r.stdout[-3000:] + r.stderr[-3000:])
        return os.path.join(out, "ORMI-%s-x86_64.AppImage" % self.VERSION)

    def assert_signed_and_carrying(self, image, key, other):
        info = release_info(image)
        self.assertEqual(info["version"], self.VERSION)
        self.assertEqual(info["package-kind"], "appimage")
        self.assertEqual(info["updater-pubkey"], key[2], "the AppImage's shell has the key that signed it")
        verify = lambda k: run(["minisign", "-V", "-p", k[0], "-m", image, "-x", image + ".minisig"]).returncode
        self.assertEqual(verify(key), 0)
        self.assertNotEqual(verify(other), 0)

    def test_the_second_appimage_carries_the_second_key(self):
        one, two = self.keys
        self.assert_signed_and_carrying(self.release(one), one, two)
        # Incrementally, as test builds do: only the key changed, and the AppImage follows it.
        self.assert_signed_and_carrying(self.release(two, "--reuse-build-dir"), two, one)
        # By default the folder is emptied and everything built again.
        stray = os.path.join(self.folder, "stray-file")
        open(stray, "w").close()
        self.assert_signed_and_carrying(self.release(one), one, two)
        self.assertFalse(os.path.exists(stray), "the build folder was emptied first")


class DebPackage(unittest.TestCase):
    """The .deb of the deb-marked build: its control fields and that it holds just the installation."""

    @classmethod
    def setUpClass(cls):
        cls.a = artifacts()
        debs = glob.glob(os.path.join(cls.a["deb_build"], "ormi-desktop_*.deb"))
        assert len(debs) == 1, debs
        cls.deb = debs[0]

    def field(self, name):
        return run(["dpkg-deb", "-f", self.deb, name]).stdout.strip()

    def test_control_fields(self):
        self.assertEqual(os.path.basename(self.deb), "ormi-desktop_%s_amd64.deb" % self.a["version"])
        self.assertEqual(self.field("Package"), "ormi-desktop")
        self.assertEqual(self.field("Version"), self.a["version"])
        self.assertEqual(self.field("Architecture"), "amd64")
        depends = {d.split("(")[0].strip() for d in self.field("Depends").split(",")}
        self.assertTrue({"libwebkit2gtk-4.1-0", "libgtk-3-0", "libc6", "xdg-utils"} <= depends, depends)

    def test_depends_are_the_packages_of_the_linked_libraries(self):
        with tempfile.TemporaryDirectory() as root:
            subprocess.run(["dpkg-deb", "-x", self.deb, root], check=True)
            elves = [os.path.join(root, "usr/bin/ormi-desktop"),
                     os.path.join(root, "usr/lib/ormi-desktop/libormi-shell.so"),
                     os.path.join(root, "usr/lib/ormi-desktop/libormi-http.so")] + glob.glob(
                os.path.join(root, "usr/lib/ormi-desktop/web-extensions/*.so"))
            needed = set()
            for elf in elves:
                needed |= set(re.findall(r"\(NEEDED\)\s+Shared library: \[(.+?)\]",
                                         run(["readelf", "-d", elf]).stdout))
            paths = {lib: "/usr/lib/x86_64-linux-gnu/" + lib if lib != "ld-linux-x86-64.so.2"
                     else "/lib64/" + lib for lib in needed}
            packages = set(owners(sorted(paths.values())).values())
        depends = {d.split("(")[0].strip() for d in self.field("Depends").split(",")}
        # Besides the libraries: the programs the shell and the engine's web-process sandbox run.
        programs = {"xdg-utils", "bubblewrap", "xdg-dbus-proxy"}
        self.assertLessEqual(programs, depends)
        self.assertEqual(depends - programs, packages)

    def test_the_notification_icon_name_resolves_in_the_installed_theme(self):
        # Notifications name the executable's file name as their icon.
        with tempfile.TemporaryDirectory() as root:
            subprocess.run(["dpkg-deb", "-x", self.deb, root], check=True)
            programs = os.listdir(os.path.join(root, "usr/bin"))
            self.assertEqual(len(programs), 1, programs)
            name = programs[0]
            # The package's data directory before the system's (which holds hicolor's index.theme).
            r = run([sys.executable, "-c", ICON_LOOKUP, name, os.path.join(root, "usr/share"), "/usr/share"])
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertTrue(r.stdout.strip().startswith(os.path.join(root, "usr/share/icons/hicolor/")), r.stdout)

    def test_holds_just_the_installed_files(self):
        listing = run(["dpkg-deb", "-c", self.deb]).stdout.splitlines()
        files = {line.split()[-1] for line in listing if not line.startswith("d")}
        self.assertEqual(files, {"./usr/" + p for p in INSTALLED})
        self.assertTrue(all(line.split()[1] == "root/root" for line in listing))
        self.assertIn("-rwxr-xr-x", next(line for line in listing if line.endswith("./usr/bin/ormi-desktop")))


if __name__ == "__main__":
    unittest.main()
