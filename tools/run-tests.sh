#!/usr/bin/env bash
# Runs every test of a build (default: build/) in parallel; each test gets its
# own state root, so they never share registry hives, named objects or discs.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD:-build}
ctest --test-dir "$build" -j "$(nproc)" --output-on-failure --timeout 600
