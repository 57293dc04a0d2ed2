#!/usr/bin/env bash
# From a fresh machine: installs what is needed, builds the suite, prepares the
# state root and runs the main job on an emulated drive.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)"
bin=$PWD/build/bin
"$bin/ostrel-setup"
if [ -x "$bin/drivectl" ]; then
  "$bin/drivectl" create E dvd-writer 2>/dev/null || true
  "$bin/drivectl" insert E 0x1A blank
  "$bin/drivectl" list
fi
