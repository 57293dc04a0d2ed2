#!/usr/bin/env bash
# Runs the whole suite several times in a row, in the normal build and under the
# sanitizers, pinned to two cores that busy loops keep loaded: the tests must
# hold on a slow, busy two-core machine, as CI's is. Stops at the first failing
# run and says how long each run took.
#   bash tools/loaded-tests.sh [RUNS]      five runs of each build by default
# CORES picks the two cores (default 0,1); KINDS the builds ("normal sanitize");
# TESTS a regular expression of the tests to run (default all); NO_BUILD=1 runs
# what is built.
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-5}
cores=${CORES:-0,1}
kinds=${KINDS:-normal sanitize}

if [ "${NO_BUILD:-0}" != 1 ]; then
  bash tools/install-deps.sh
  for kind in $kinds; do
    if [ "$kind" = sanitize ]; then SANITIZE=1 bash tools/build.sh; else bash tools/build.sh; fi
  done
fi
select=()
[ -n "${TESTS:-}" ] && select=(-R "$TESTS")

# One busy loop per core, beside the tests.
load=()
stop_load() { [ ${#load[@]} -eq 0 ] || kill "${load[@]}" 2>/dev/null || true; }
trap stop_load EXIT
for core in ${cores//,/ }; do
  taskset -c "$core" sh -c 'while :; do :; done' &
  load+=($!)
done

jobs=$(taskset -c "$cores" nproc)
started=$SECONDS
for kind in $kinds; do
  if [ "$kind" = sanitize ]; then
    build=${BUILD_SAN:-build-san}
    export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
  else
    build=${BUILD:-build}
  fi
  for run in $(seq 1 "$runs"); do
    run_started=$SECONDS
    log=$build/loaded-run-$run.log
    if ! taskset -c "$cores" ctest --test-dir "$build" -j "$jobs" --timeout 300 --output-on-failure "${select[@]}" >"$log" 2>&1; then
      echo "$kind run $run of $runs FAILED after $((SECONDS - run_started)) s; see $log:"
      grep -E "^[0-9]+% tests passed|Failed|Timeout|\\*\\*\\*" "$log" | tail -20
      exit 1
    fi
    echo "$kind run $run of $runs passed in $((SECONDS - run_started)) s ($(grep -Eo '[0-9]+ tests? failed out of [0-9]+' "$log"))"
  done
done
echo "all runs passed in $((SECONDS - started)) s on cores $cores under load"
