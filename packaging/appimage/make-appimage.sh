#!/usr/bin/env bash
# The `appimage` target: installs the build into a staging tree and makes the
# AppImage from it, again whenever anything that goes into it changed.
#
#   make-appimage.sh --build DIR --stage DIR --runtime FILE --compression C --output FILE
#
# What goes in is whatever `cmake --install` puts into the tree (every installed
# target and file, without a list kept here), the runtime and the scripts that
# assemble the image. Their digest is kept beside the AppImage; an AppImage
# whose inputs have the same digest is up to date.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build="" stage="" runtime="" compression="" output=""
die() { echo "make-appimage: $*" >&2; exit 1; }
while [ $# -gt 0 ]; do
  case "$1" in
    --build) build=$2; shift 2 ;;
    --stage) stage=$2; shift 2 ;;
    --runtime) runtime=$2; shift 2 ;;
    --compression) compression=$2; shift 2 ;;
    --output) output=$2; shift 2 ;;
    *) die "unknown argument $1" ;;
  esac
done
[ -n "$build" ] && [ -n "$stage" ] && [ -n "$runtime" ] && [ -n "$compression" ] && [ -n "$output" ] ||
  die "usage: $0 --build DIR --stage DIR --runtime FILE --compression C --output FILE"

# Every time stamp in the image is this one: SOURCE_DATE_EPOCH when the caller sets it, else
# the time of the source's last commit (build-appimage.sh).
SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$(git -C "$here" log -1 --format=%ct 2>/dev/null || echo 0)}
export SOURCE_DATE_EPOCH

# A fresh installation each time, so that a file no longer installed is gone too.
install=$stage/install
rm -rf "$install"
cmake --install "$build" --prefix "$install/usr" --strip >/dev/null

digest() {
  (cd "$install" && find . -printf '%y %m %p -> %l\n' | LC_ALL=C sort)
  (cd "$install" && find . -type f -print0 | LC_ALL=C sort -z | xargs -0 -r sha256sum)
  sha256sum "$runtime" "$here/build-appimage.sh" "$here/AppRun" "$0" | sed 's/ .*//'
  echo "compression $compression"
  echo "time $SOURCE_DATE_EPOCH"
}
inputs=$(digest | sha256sum | cut -d' ' -f1)
stamp=$output.inputs
if [ -f "$output" ] && [ "$(cat "$stamp" 2>/dev/null)" = "$inputs" ]; then
  echo "make-appimage: $output is up to date"
  exit 0
fi

rm -f "$stamp"
rm -rf "$stage/AppDir"
cp -a "$install" "$stage/AppDir"
bash "$here/build-appimage.sh" --appdir "$stage/AppDir" --runtime "$runtime" --compression "$compression" \
  --output "$output"
printf '%s\n' "$inputs" > "$stamp"
