"""Releases for update tests: files signed at test time with the build's
throwaway minisign key, and the manifests that announce them."""

import base64
import gzip
import io
import os
import subprocess
import tarfile

import harness


def key_paths():
    d = os.path.join(harness.fixtures_dir(), "minisign")
    return os.path.join(d, "key.sec"), os.path.join(d, "key.pubfile")


def sign(path, legacy=False, trusted_comment=None):
    """Signs `path` with the fixture key; returns the Base64 of the .minisig file, as manifests carry it."""
    secret, _ = key_paths()
    sig = path + ".minisig"
    argv = ["minisign", "-S", "-s", secret, "-m", path, "-x", sig]
    if legacy:
        argv.append("-l")
    if trusted_comment:
        argv += ["-t", trusted_comment]
    subprocess.run(argv, check=True, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
    with open(sig, "rb") as fh:
        return base64.b64encode(fh.read()).decode()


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
