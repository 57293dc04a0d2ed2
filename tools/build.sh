#!/usr/bin/env bash
# Configures and builds the suite, always with the same flags, so that the demo,
# the tests and CI share one build folder and never rebuild each other's work.
#   bash tools/build.sh [TARGET...]             build/ (warnings as errors)
#   SANITIZE=1 bash tools/build.sh [TARGET...]  build-san/ under ASan and UBSan
# BUILD names another folder. With no target, everything is built.
# DEBUG_INFO=lines compiles with line tables only (-g1): backtraces and the
# sanitizers' reports keep their files and lines, a debugger sees no
# variables, and the code under test compiles in about a sixth less time
# (less under the sanitizers; the tests are always so); CI builds so
# (.ci/run). Without it the build has full debug info.
# Sources are compiled in batches of 8 (a unity build: about half the
# compiler's time of a fresh build); UNITY=0 compiles them one by one.
set -euo pipefail
cd "$(dirname "$0")/.."
flags=(-G Ninja -DOSTREL_WERROR=ON -DOSTREL_UNITY="$([ "${UNITY:-1}" = 0 ] && echo OFF || echo ON)")
g=-g
[ "${DEBUG_INFO:-full}" = lines ] && g=-g1
if [ "${SANITIZE:-0}" = 1 ]; then
  build=${BUILD:-build-san}
  # -O1: the code under test runs about twice as fast under the sanitizers
  # as unoptimised, for no more compile time (the tests' own sources stay
  # unoptimised, CMakeLists.txt).
  flags+=(-DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 $g" -DOSTREL_SANITIZE=ON -DOSTREL_BENCH=OFF)
else
  build=${BUILD:-build}
  flags+=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 $g -DNDEBUG")
fi
# A compiler cache, when installed (tools/install-deps.sh installs it), keeps
# what earlier builds compiled (in ~/.cache/ccache unless configured
# otherwise): paths are taken relative to the checkout, so a fresh clone
# elsewhere on the machine reuses them. Its depend mode takes a source's
# headers from the compiler's dependency file instead of running the
# preprocessor once more for every source it has not seen (a fifth of a
# fresh build's time for a test source; CCACHE_NODEPEND=true turns it off).
if command -v ccache >/dev/null; then
  flags+=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD} CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}
  [ -n "${CCACHE_NODEPEND:-}" ] || export CCACHE_DEPEND=true
  # The driver's precompiled header is cached only when the cache may
  # ignore its time stamps (the header's content is hashed all the same).
  export CCACHE_SLOPPINESS=${CCACHE_SLOPPINESS:-pch_defines,time_macros,include_file_mtime,include_file_ctime}
fi
cmake -S . -B "$build" "${flags[@]}" >/dev/null
targets=()
for t in "$@"; do targets+=(--target "$t"); done
cmake --build "$build" -j "${JOBS:-$(nproc)}" "${targets[@]}"
