#!/usr/bin/env bash
# A sweep of the concurrent crash replay (udf_concurrent_replay_tests): RUNS
# runs per medium at OSTREL_REPLAY_SCALE=SCALE, each with its own
# OSTREL_REPLAY_SEED, one after the other. Prints per medium and cut mode the
# cut points judged and those that failed (added up from the "[ sweep ]"
# lines each run prints), the cut points walked and failed per medium, and
# the kinds of failure with their cuts. The output of each run is kept in
# LOGS (default a fresh folder under /tmp, named at the end).
#   bash tools/replay-sweep.sh dvd_r_vat200 cd_r_vat150
#   RUNS=4 SCALE=4 bash tools/replay-sweep.sh bd_r_vat250    about 1,200 cut points
# With no medium: every medium of the test. FIRST is the first seed (1).
# NO_BUILD=1 builds nothing; OSTREL_BIN runs programs built elsewhere, and
# TESTS a copy of the test program (one that later builds leave be).
# Exit code 0 when no cut failed, 1 otherwise.
set -euo pipefail
cd "$(dirname "$0")/.."
[ "${NO_BUILD:-0}" = 1 ] || bash tools/build.sh udf_concurrent_replay_tests Plimsett >/dev/null
export OSTREL_BIN=${OSTREL_BIN:-$PWD/build/bin}
tests=${TESTS:-$PWD/build/tests/udf_concurrent_replay_tests}
runs=${RUNS:-4} scale=${SCALE:-4} first=${FIRST:-1}
logs=${LOGS:-$(mktemp -d /tmp/replay-sweep.XXXXXX)}
mkdir -p "$logs"
media=("$@")
if [ ${#media[@]} = 0 ]; then
  mapfile -t media < <("$tests" --gtest_list_tests | sed -n 's|^  [A-Za-z]*/\([a-z0-9_]*\).*|\1|p')
fi
failed=0
for medium in "${media[@]}"; do
  for ((seed = first; seed < first + runs; ++seed)); do
    log=$logs/$medium.$seed.log
    # The tests' binaries run from their build folder (tools/test.sh).
    (cd build/driver/host && OSTREL_REPLAY_SCALE=$scale OSTREL_REPLAY_SEED=$seed OSTREL_REPLAY_POINTS=0 \
      "$tests" --gtest_filter="*/$medium" >"$log" 2>&1) || true
    grep -q '^\[ walked   \]' "$log" || echo "$medium seed $seed: the run ended before its cuts were judged ($log)"
  done
  echo "== $medium: $runs runs at scale $scale"
  cat "$logs/$medium".*.log | awk -v medium="$medium" '
    $1 == "[" && $2 == "sweep" && $6 == "points" { judged[$5] += $7; bad[$5] += $9 }
    $1 == "[" && $2 == "walked" && / cut points, / {
      for (i = 1; i <= NF; ++i) if ($(i + 1) == "cut" && $(i + 2) == "points,") points += $i
    }
    $1 == "[" && $2 == "failed" && $5 == "of" { failedPoints += $4 }
    $1 == "[" && $2 == "failed" && $5 == "cuts:" { line = $0; sub(/^\[ failed   \] [0-9]+ cuts: /, "", line); kinds[line] += $4 }
    END {
      printf "  %-10s %8s %8s\n", "mode", "points", "failed"
      for (m in judged) printf "  %-10s %8d %8d\n", m, judged[m], bad[m]
      printf "  cut points walked %d, failed %d\n", points, failedPoints
      for (k in kinds) printf "  %6d cuts: %s\n", kinds[k], k
      exit failedPoints > 0
    }' || failed=1
done
echo "logs: $logs"
exit $failed
