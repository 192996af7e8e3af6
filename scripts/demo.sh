#!/usr/bin/env bash
# Builds ORMI desktop against the local stand-in service, starts the service and runs the app.
#
#   bash scripts/demo.sh [--tampered] [ARG...]
#
# With the AppImage tools (mksquashfs, patchelf; scripts/install-deps.sh installs them) ORMI runs as
# an AppImage built from this tree, copied to <build>/run/ORMI.AppImage, and the stand-in's release
# feed offers the same code as version $ORMI_DEMO_NEXT_VERSION (default 0.2.10), made by
# packaging/release.sh and signed with the build's test key: "Check for updates" on the demo page
# updates the AppImage for real and restarts it. With --tampered the feed's signature does not
# verify, and the update is refused. Without the tools the plain build runs; its update check
# answers "no newer release".
#
# While a demo runs, another scripts/demo.sh hands its arguments to the running ORMI, for example
#   bash scripts/demo.sh ormi://channel/demo
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${ORMI_DEMO_BUILD_DIR:-$here/build/demo}
next_version=${ORMI_DEMO_NEXT_VERSION:-0.2.10}
origin=https://127.0.0.1:47443
tampered=()
if [ "${1:-}" = --tampered ]; then
  tampered=(--tampered)
  shift
fi

# One demo at a time: the first holds the lock while it runs, a later one hands over to it.
mkdir -p "$build"
exec 9>>"$build/demo.lock"
if ! flock -n 9; then
  run=$(cat "$build/demo.run" 2>/dev/null || true)
  if [ -z "$run" ] || [ ! -x "$run" ]; then
    echo "demo: a demo is starting in $build; try again once its window is up" >&2
    exit 1
  fi
  echo "demo: a demo is already running; handing over to it: $run $*"
  exec "$run" "$@" 9>&-
fi
rm -f "$build/demo.run"

"$here/scripts/install-deps.sh"
cmake -S "$here" -B "$build" -G Ninja -DORMI_LOCAL_SERVICE=ON >/dev/null
cmake --build "$build"
cache_value() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }
version=$(cache_value ORMI_VERSION)

service_args=(--cert "$build/fixtures/tls/cert.pem" --key "$build/fixtures/tls/key.pem"
              --handover "bash $here/scripts/demo.sh")
run=$build/bin/ormi-desktop
missing=()
for tool in mksquashfs patchelf; do
  command -v "$tool" >/dev/null || missing+=("$tool")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "demo: ${missing[*]} missing (Debian: squashfs-tools, patchelf): no AppImage; running the plain build," \
       "whose update check answers \"no newer release\""
elif ! cmake --build "$build" --target appimage; then
  echo "demo: the AppImage could not be built; running the plain build, whose update check answers \"no newer release\""
else
  # The newer release: the same tree under another version, built and signed like a real one.
  bash "$here/packaging/release.sh" --unreleased --reuse-build-dir --build-dir "$build/next" --out "$build/release" \
    --base-url "$origin/files" \
    --notes "ORMI $next_version: the code of $version under a new version number, signed with this build's test key." \
    -DORMI_LOCAL_SERVICE=ON "-DORMI_SERVICE_ORIGIN=$(cache_value ORMI_SERVICE_ORIGIN)" \
    "-DORMI_STAGING_ORIGIN=$(cache_value ORMI_STAGING_ORIGIN)" "-DORMI_DEV_TRUST_CA=$(cache_value ORMI_DEV_TRUST_CA)" \
    "-DORMI_UPDATER_PUBKEY=$(cache_value ORMI_UPDATER_PUBKEY)" "-DORMI_FIXTURE_DIR=$build/fixtures" \
    "$next_version" "$build/fixtures/minisign/key.sec"
  # Every demo starts from this build's version: the update replaces the copy, never the build's file.
  mkdir -p "$build/run"
  run=$build/run/ORMI.AppImage
  cp -f "$build/packaging/ORMI-$version-x86_64.AppImage" "$run.tmp"
  chmod 755 "$run.tmp"
  mv -f "$run.tmp" "$run"
  service_args+=(--release "$build/release" "${tampered[@]}")
fi
if [ ${#tampered[@]} -gt 0 ] && [[ " ${service_args[*]} " != *" --release "* ]]; then
  echo "demo: --tampered needs the AppImage (there is no release to tamper with); ignored"
fi

/usr/bin/python3 "$here/tests/support/service/ormi_service.py" "${service_args[@]}" 9>&- &
service=$!
trap 'kill $service 2>/dev/null || true' EXIT
for _ in $(seq 100); do
  kill -0 $service 2>/dev/null || { echo "demo: the stand-in service did not start" >&2; exit 1; }
  (exec 3<>/dev/tcp/127.0.0.1/47443) 2>/dev/null && break
  sleep 0.1
done
echo "$run" > "$build/demo.run"

# The shell restarts itself after an update as a new process that this script did not start, so
# the demo lasts while any process of this run is alive; they carry the token in their environment.
token=$$-$RANDOM
ORMI_DEMO_RUN=$token "$run" "$@" 9>&- || true
while grep -qsxz "ORMI_DEMO_RUN=$token" /proc/[0-9]*/environ; do
  sleep 1
done
