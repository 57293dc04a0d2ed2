#!/usr/bin/env bash
# Installs what is missing, builds the suite and runs every test in parallel.
#   bash tools/test.sh                 # build/ with warnings as errors
#   SANITIZE=1 bash tools/test.sh      # build-san/ under ASan and UBSan
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/install-deps.sh
if [ "${SANITIZE:-0}" = 1 ]; then
  build=${BUILD:-build-san}
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DOSTREL_WERROR=ON -DOSTREL_SANITIZE=ON -DOSTREL_BENCH=OFF
  export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
else
  build=${BUILD:-build}
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOSTREL_WERROR=ON
fi
cmake --build "$build" -j "$(nproc)"
ctest --test-dir "$build" -j "$(nproc)" --output-on-failure --timeout 600
