#!/usr/bin/env bash
# A longer soak of the read-write mount with the exerciser: N seeds x M ops
# per medium, in the single and the concurrent mode, every medium in a state
# root of its own (JOBS at once). Prints per medium the seeds run, the ops
# run and the mismatches, and the kinds of failure found (the stage and the
# op); the full output of each medium (op logs, replay lines) is kept in
# LOGS (default a fresh folder under /tmp, named at the end).
#   bash tools/exercise-soak.sh                 20 seeds x 2000 ops, all media
#   SEEDS=100 OPS=5000 MEDIA=dvd_plus_rw_200,bd_r_250 JOBS=4 bash tools/exercise-soak.sh
# FIRST is the first seed (1); WITHOUT what the runs leave out (ostrel-exercise
# --without, to look past known faults); SHRINK=1 shrinks every failure and
# appends it to FINDINGS (default LOGS/findings.md). NO_BUILD=1 builds nothing;
# OSTREL_BIN runs programs built elsewhere (a copy that later builds leave be).
# Exit code 0 when no run failed, 1 otherwise.
set -euo pipefail
cd "$(dirname "$0")/.."
[ "${NO_BUILD:-0}" = 1 ] || bash tools/build.sh ostrel-exercise Plimsett drivectl ostrel-setup udfcheck_tool ostrel-udf >/dev/null
export OSTREL_BIN=${OSTREL_BIN:-$PWD/build/bin}
seeds=${SEEDS:-20} ops=${OPS:-2000} first=${FIRST:-1} jobs=${JOBS:-2}
logs=${LOGS:-$(mktemp -d /tmp/exercise-soak.XXXXXX)}
mkdir -p "$logs"
if [ "${MEDIA:-all}" = all ]; then
  media=$("$OSTREL_BIN/ostrel-exercise" --help 2>&1 | sed -n 's/^Media: //p')
else
  media=${MEDIA//,/ }
fi
extra=()
[ -n "${WITHOUT:-}" ] && extra+=(--without "$WITHOUT")
[ "${SHRINK:-0}" = 1 ] && extra+=(--shrink --findings "${FINDINGS:-$logs/findings.md}")
last=$((first + seeds - 1))
start=$(date +%s)
printf '%s\n' $media | xargs -P "$jobs" -I{} bash -c \
  '"$0/ostrel-exercise" --medium {} --seeds "$1-$2" --ops "$3" --mode both "${@:5}" >"$4/{}.log" 2>&1 || true' \
  "$OSTREL_BIN" "$first" "$last" "$ops" "$logs" "${extra[@]}"
failed=0
printf '%-18s %6s %9s %11s\n' medium seeds ops mismatches
for m in $media; do
  line=$(grep "^summary $m:" "$logs/$m.log" || true)
  if [ -z "$line" ]; then
    printf '%-18s did not finish (see %s)\n' "$m" "$logs/$m.log"
    failed=1
    continue
  fi
  s=$(sed 's/.*seeds \([0-9]*\),.*/\1/' <<<"$line")
  o=$(sed 's/.*ops \([0-9]*\),.*/\1/' <<<"$line")
  x=$(sed 's/.*mismatches \([0-9]*\),.*/\1/' <<<"$line")
  printf '%-18s %6s %9s %11s\n' "$m" "$s" "$o" "$x"
  [ "$x" = 0 ] || failed=1
done
echo
echo "kinds of failure (runs):"
cat "$logs"/*.log | sed -n 's/^\[[^]]*\] MISMATCH at op #[0-9]* (\([^)]*\)): \(.*\)/\1: \2/p' |
  sed -E 's/[0-9]+ bytes differ between offsets [0-9]+ and [0-9]+ of the file/N bytes differ/; s/h[0-9]+\([^)]*\)/hN/g;
          s#/[a-z0-9/-]+#PATH#g; s/\[ [^]]* \]/[...]/g; s/(.{0,90}).*/\1/' |
  sort | uniq -c | sort -rn | sed 's/^/  /'
echo
echo "$(($(date +%s) - start)) s; logs in $logs"
exit $failed
