#!/usr/bin/env bash
# Load through the mount point on an emulated DVD+RW: fio (sequential and
# random writes, each verified) and dbench with a short load file, then an
# unmount and our checker on the disc image. Every step must succeed; the
# first that fails ends the script with exit code 1 after showing why.
#   bash tools/mount-load.sh     (builds what it runs into build/; NO_BUILD=1 does not)
# Runs in a state root of its own (removed at the end) so that it touches no
# drive of yours; needs FUSE (/dev/fuse), fio and dbench (tools/install-deps.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
[ "${NO_BUILD:-0}" = 1 ] || bash tools/build.sh Plimsett drivectl ostrel-setup udfcheck_tool ostrel-udf >/dev/null
bin=$PWD/build/bin
export OSTREL_ROOT
OSTREL_ROOT=$(mktemp -d)
mnt=$OSTREL_ROOT/mnt
mkdir -p "$mnt"
finish() {
  "$bin/ostrel-udf" -u "$mnt" >/dev/null 2>&1 || true
  rm -rf "$OSTREL_ROOT"
}
trap finish EXIT
step() { printf '== %s\n' "$1"; }
fail() {
  echo "FAILED: $1"
  exit 1
}

step "a DVD+RW formatted with UDF 2.00 and mounted"
"$bin/ostrel-setup" >/dev/null
"$bin/drivectl" create E dvd-rw-nomrw >/dev/null
"$bin/drivectl" insert E dvd+rw blank --blocks 100000 >/dev/null
echo y | "$bin/Plimsett" E: /V:2.00 /L:LOAD /Q >/dev/null || fail "Plimsett"
"$bin/drivectl" load E >/dev/null
"$bin/ostrel-udf" E: "$mnt" | grep -q "(read-write)" || fail "the disc was not mounted read-write"

step "fio: sequential and random writes of 8 MiB, verified"
for rw in write randwrite; do
  # psync, no O_DIRECT (FUSE serves it through the page cache); the verify
  # reads every block back and checks its checksum and header.
  fio --name="$rw" --directory="$mnt" --rw="$rw" --bs=16k --size=8m --ioengine=psync \
    --verify=crc32c --verify_fatal=1 --do_verify=1 --end_fsync=1 --output-format=terse \
    --terse-version=3 >"$OSTREL_ROOT/fio-$rw.txt" 2>"$OSTREL_ROOT/fio-$rw.err" || { cat "$OSTREL_ROOT/fio-$rw.txt"; fail "fio $rw"; }
  # Field 5 of the terse line is the job's error number.
  err=$(cut -d';' -f5 <"$OSTREL_ROOT/fio-$rw.txt" | head -1)
  [ "$err" = 0 ] || { cat "$OSTREL_ROOT/fio-$rw.err"; fail "fio $rw ended with error $err"; }
  echo "   $rw: no error"
done

step "dbench: one client, a short load file, 5 seconds"
# The first 404 operations of the load file dbench ships (creates, writes,
# reads, renames, deletes and listings of one client), cut where every file
# it opened is closed again, since each pass starts by deleting the tree.
head -n 404 /usr/share/dbench/client.txt >"$OSTREL_ROOT/load.txt"
dbench -c "$OSTREL_ROOT/load.txt" -D "$mnt" -t 5 1 >"$OSTREL_ROOT/dbench.txt" 2>&1 ||
  { tail -20 "$OSTREL_ROOT/dbench.txt"; fail "dbench"; }
grep -v "barrier semaphore" "$OSTREL_ROOT/dbench.txt" | grep -qiE "ERROR|failed" && { grep -iE "ERROR|failed" "$OSTREL_ROOT/dbench.txt" | head; fail "dbench reported errors"; }
grep -E "^ *Throughput" "$OSTREL_ROOT/dbench.txt" | sed 's/^/   /'

step "unmounted, and the disc checked"
"$bin/ostrel-udf" -u "$mnt" >/dev/null || fail "unmount"
words=$(cat "$OSTREL_ROOT/udfhost/E.exit")
[ "$words" = clean ] || { echo "$words"; fail "the host did not end clean"; }
"$bin/udfcheck" "$("$bin/drivectl" image E)" | tail -3 | sed 's/^/   /'
"$bin/udfcheck" "$("$bin/drivectl" image E)" >/dev/null || fail "udfcheck"
echo "PASSED"
