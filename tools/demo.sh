#!/usr/bin/env bash
# From a fresh machine: installs what is needed, builds the suite, prepares the
# state root and runs the main job on an emulated drive: a DVD+RW in drive E:
# is formatted with the console format program Plimsett (UDF 2.50), and the
# disc is then listed with udfdump.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)"
bin=$PWD/build/bin
"$bin/ostrel-setup"

# An emulated DVD writer as drive E: with a blank 4.7 GB DVD+RW in it.
"$bin/drivectl" remove E >/dev/null 2>&1 || true
"$bin/drivectl" create E dvd-rw-nomrw
"$bin/drivectl" insert E dvd+rw blank
"$bin/drivectl" list

# Format it, answering the program's question with "y".
echo y | "$bin/Plimsett" E: /V:2.50 /L:OSTREL DEMO

# What another system sees on the disc.
image=$("$bin/drivectl" image E)
udfdump -b 2048 -t "$image"
