"""Releases for update tests: files signed at test time with the build's
throwaway minisign key, in the trusted-comment forms packaging/release.sh
writes, and the manifests that announce them."""

import base64
import datetime
import io
import os
import subprocess
import tarfile

import harness


def key_paths():
    d = os.path.join(harness.fixtures_dir(), "minisign")
    return os.path.join(d, "key.sec"), os.path.join(d, "key.pubfile")


TARGET = "linux-x86_64-appimage"


def now():
    return datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")


def release_comment(version, target=TARGET):
    """The trusted comment packaging/release.sh signs a release with."""
    return "ORMI %s %s %s" % (version, target, now())


def patch_comment(from_version, to_version, target=TARGET):
    """The trusted comment packaging/release.sh signs a patch with."""
    return "ORMI patch %s %s %s %s" % (from_version, to_version, target, now())


# As a trusted_comment of sign: the comment minisign itself writes when given none.
MINISIGN_DEFAULT = object()


def sign(path, version=None, target=TARGET, legacy=False, trusted_comment=None):
    """Signs `path` with the fixture key as the release `version` for `target` (or with the
    given `trusted_comment`); returns the Base64 of the .minisig file, as manifests carry it."""
    if trusted_comment is None:
        if version is None:
            raise ValueError("a release is signed as a version (or with an explicit trusted comment)")
        trusted_comment = release_comment(version, target)
    secret, _ = key_paths()
    sig = path + ".minisig"
    argv = ["minisign", "-S", "-s", secret, "-m", path, "-x", sig]
    if trusted_comment is not MINISIGN_DEFAULT:
        argv += ["-t", trusted_comment]
    if legacy:
        argv.append("-l")
    subprocess.run(argv, check=True, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
    with open(sig, "rb") as fh:
        return base64.b64encode(fh.read()).decode()


def patch_needs(patch):
    """What packaging/release.sh lists beside the patch file `patch` in a feed: its format, the
    libzstd that made it and its level, as the build's ormi-delta tool reads them."""
    tool = os.path.join(os.environ["ORMI_BUILD_DIR"], "bin", "ormi-delta")
    out = subprocess.run([tool, "info", patch], check=True, stdout=subprocess.PIPE, text=True).stdout
    fields = dict(line.split(" ", 1) for line in out.splitlines())
    return {"format": int(fields["format"]), "zstd": fields["zstd"], "level": int(fields["level"])}


def write(directory, name, data, mode=0o755):
    path = os.path.join(directory, name)
    with open(path, "wb") as fh:
        fh.write(data)
    os.chmod(path, mode)
    return path


def tar_gz(members):
    """A gzip-compressed tar of (name, bytes) members."""
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w:gz") as tar:
        for name, data in members:
            info = tarfile.TarInfo(name)
            info.size = len(data)
            info.mode = 0o755
            tar.addfile(info, io.BytesIO(data))
    return buf.getvalue()


def manifest(version, url, signature, platforms=("linux-x86_64-appimage",), notes="Fixes", pub_date=None):
    entry = {"url": url, "signature": signature}
    m = {"version": version, "notes": notes, "platforms": {p: dict(entry) for p in platforms}}
    if pub_date:
        m["pub_date"] = pub_date
    return m


ENDPOINT = "/api/desktop/latest"
