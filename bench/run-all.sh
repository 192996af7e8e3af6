#!/bin/bash
# Configures a build with the benchmarks, then runs every bench_* target it has,
# one after the other, and ends with the ratio lines of all of them.
#
#   bench/run-all.sh [build dir] [name ...]
#
# build dir: default ../build-bench beside the source tree (ORMI_BENCH_BUILD overrides).
# names:     only these targets (with or without the bench_ prefix), e.g. startup bridge.
# Each target's whole output is kept in <build dir>/bench-logs/<target>.log.
# The exit status is non-zero when a target failed to build or run.
set -u -o pipefail

src=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-${ORMI_BENCH_BUILD:-$src/../build-bench}}
[ $# -gt 0 ] && shift

generator=()
if [ ! -f "$build/CMakeCache.txt" ] && command -v ninja >/dev/null; then generator=(-G Ninja); fi
cmake -S "$src" -B "$build" "${generator[@]}" -DORMI_BUILD_TESTS=ON -DORMI_BUILD_BENCH=ON >/dev/null || {
  echo "run-all: configuring $build failed" >&2
  exit 1
}
build=$(cd "$build" && pwd)

# Ninja lists "bench_x: phony", Makefiles "... bench_x".
mapfile -t targets < <(cmake --build "$build" --target help 2>/dev/null |
  grep -oE '(^|\.\.\. )bench_[A-Za-z0-9_]+' | sed 's/^\.\.\. //' | sort -u)
if [ $# -gt 0 ]; then
  wanted=()
  for name in "$@"; do
    name=bench_${name#bench_}
    if printf '%s\n' "${targets[@]}" | grep -qx "$name"; then wanted+=("$name"); else
      echo "run-all: no target $name (have: ${targets[*]})" >&2
      exit 2
    fi
  done
  targets=("${wanted[@]}")
fi
if [ ${#targets[@]} -eq 0 ]; then
  echo "run-all: no bench_* targets in $build" >&2
  exit 1
fi

logs=$build/bench-logs
mkdir -p "$logs"
failed=()
for t in "${targets[@]}"; do
  echo "=== $t"
  start=$SECONDS
  if ! cmake --build "$build" --target "$t" 2>&1 | tee "$logs/$t.log"; then
    failed+=("$t")
    echo "=== $t FAILED (log: $logs/$t.log)"
  else
    echo "=== $t done in $((SECONDS - start)) s"
  fi
done

echo
# Summary lines: RATIO/RESULT lines, and the ratio lines of benchmarks that word
# theirs freely ("ratio to X: 0.9", "vs X: 0.25", "a / b: 1.13x", "check / this: 0.92").
echo "=== ratios (shell / baseline unless the line says otherwise)"
for t in "${targets[@]}"; do
  grep -hiE '^RATIO |^RESULT |(^|[^a-z])ratio([^a-z]|$)| vs [^ ]+: | / [^ ]+: [0-9]|[0-9]x( |\)|,|$)' "$logs/$t.log" |
    grep -v '^\[' | sed "s/^/$t: /"
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "=== failed: ${failed[*]}"
  exit 1
fi
