#!/usr/bin/env bash
# Configures and builds the suite, always with the same flags, so that the demo,
# the tests and CI share one build folder and never rebuild each other's work.
#   bash tools/build.sh [TARGET...]             build/ (warnings as errors)
#   SANITIZE=1 bash tools/build.sh [TARGET...]  build-san/ under ASan and UBSan
# BUILD names another folder. With no target, everything is built.
set -euo pipefail
cd "$(dirname "$0")/.."
flags=(-G Ninja -DOSTREL_WERROR=ON)
if [ "${SANITIZE:-0}" = 1 ]; then
  build=${BUILD:-build-san}
  flags+=(-DCMAKE_BUILD_TYPE=Debug -DOSTREL_SANITIZE=ON -DOSTREL_BENCH=OFF)
else
  build=${BUILD:-build}
  flags+=(-DCMAKE_BUILD_TYPE=RelWithDebInfo)
fi
command -v ccache >/dev/null && flags+=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
cmake -S . -B "$build" "${flags[@]}" >/dev/null
targets=()
for t in "$@"; do targets+=(--target "$t"); done
cmake --build "$build" -j "${JOBS:-$(nproc)}" "${targets[@]}"
