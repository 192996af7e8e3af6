#!/usr/bin/env bash
# Installs every Debian package that building, running and testing ORMI desktop needs.
set -euo pipefail
packages=(
  # build
  build-essential cmake ninja-build pkg-config
  libgtk-3-dev libwebkit2gtk-4.1-dev libdbusmenu-gtk3-dev
  libcurl4-openssl-dev libsodium-dev libarchive-dev nlohmann-json3-dev libicu-dev libpsl-dev
  libgtest-dev googletest libbenchmark-dev
  # tests and the local stand-in service
  xvfb xdotool x11-utils openbox weston dbus dbus-x11 openssl minisign
  python3 python3-gi python3-dbus python3-dbusmock python3-xlib gir1.2-glib-2.0 gir1.2-gtk-3.0
  iproute2 curl gir1.2-webkit2-4.1 gir1.2-ayatanaappindicator3-0.1 xclip xdg-utils
  # the web-process sandbox
  bubblewrap xdg-dbus-proxy
  nodejs clang libclang-rt-14-dev
  # packaging
  squashfs-tools squashfuse libfuse3-dev desktop-file-utils appstream
  libsquashfuse-dev libzstd-dev liblzma-dev liblz4-dev liblzo2-dev zlib1g-dev patchelf dpkg-dev zstd
  # benchmarks (bench/delta: zsync's figure beside the patch's)
  zsync
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO=sudo
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
