#!/usr/bin/env bash
# Installs what is missing, builds the suite, checks that every README's test
# command selects tests and that the files, commands and names the READMEs
# give exist, and runs every test in parallel.
#   bash tools/test.sh                 # build/ with warnings as errors
#   SANITIZE=1 bash tools/test.sh      # build-san/ under ASan and UBSan
# BUILD names another build folder (CI uses its own).
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/install-deps.sh
# What each step takes on two cores, fresh (README); the build shows its
# own progress.
if [ "${SANITIZE:-0}" = 1 ]; then
  echo "test: building everything under the sanitizers (about 11 minutes on two cores when fresh)"
else
  echo "test: building everything (about 17 minutes on two cores when fresh)"
fi
bash tools/build.sh
# Most cases wait more than they compute (child programs, the outside
# readers, the emulated drive's timing): a plain run uses about a quarter of
# the processor time its cases' durations add up to, and one under the
# sanitizers (code under test at -O1) about two thirds, so twice as many
# cases as cores run at once in both.
jobs=$(( 2 * $(nproc) ))
if [ "${SANITIZE:-0}" = 1 ]; then
  build=${BUILD:-build-san}
  export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
else
  build=${BUILD:-build}
fi
bash tools/check-readme-filters.sh "$build"
bash tools/check-readme-names.sh
# The mount-matrix walk is left out: on CI's two cores it takes longer than
# its time leaves (README); run it by itself with ctest -L mount-matrix. So
# are the exerciser's cases whose fault is still open (ctest -L exerciser-open)
# and the concurrent crash replay (ctest -L replay-open).
echo "test: running the tests (about $([ "${SANITIZE:-0}" = 1 ] && echo 8 || echo 7) minutes on two cores)"
ctest --test-dir "$build" -j "$jobs" --output-on-failure --timeout 600 -LE 'mount-matrix|exerciser-open|replay-open'
