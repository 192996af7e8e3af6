#!/usr/bin/env bash
# Builds ORMI desktop with its tests against the local stand-in service and runs every test.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${ORMI_TEST_BUILD_DIR:-$here/build/test}
"$here/scripts/install-deps.sh"
# A compiler warning fails the build (also in the Release builds made for the packaging tests).
cmake -S "$here" -B "$build" -G Ninja -DORMI_BUILD_TESTS=ON -DORMI_WERROR=ON >/dev/null
cmake --build "$build"
ctest --test-dir "$build" --output-on-failure -j "$(nproc)" "$@"
