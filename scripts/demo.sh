#!/usr/bin/env bash
# Builds ORMI desktop against the local stand-in service, starts the service and runs the app.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${ORMI_DEMO_BUILD_DIR:-$here/build/demo}
"$here/scripts/install-deps.sh"
cmake -S "$here" -B "$build" -G Ninja -DORMI_LOCAL_SERVICE=ON >/dev/null
cmake --build "$build"
/usr/bin/python3 "$here/tests/support/service/ormi_service.py" \
  --cert "$build/fixtures/tls/cert.pem" --key "$build/fixtures/tls/key.pem" &
service=$!
trap 'kill $service 2>/dev/null' EXIT
"$build/bin/ormi-desktop" "$@"
