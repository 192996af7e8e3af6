#!/usr/bin/env bash
# Builds a target of a second build of this project, for packaging tests that
# need another configuration than the test build's own.
#
#   nested-build.sh SOURCE BUILD_DIR TARGET JOBS [CMAKE_SETTING...]
#
# Configures BUILD_DIR only when the settings differ from the last run there
# (the build re-runs CMake by itself when the project's CMake files change).
set -euo pipefail
source=$1 build=$2 target=$3 jobs=$4
shift 4
stamp=$build/.nested-settings
if [ ! -f "$build/CMakeCache.txt" ] || [ "$(cat "$stamp" 2>/dev/null)" != "$*" ]; then
  cmake -S "$source" -B "$build" "$@" >/dev/null
  printf '%s' "$*" > "$stamp"
fi
exec cmake --build "$build" --target "$target" -j "$jobs"
