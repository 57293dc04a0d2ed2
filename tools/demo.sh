#!/usr/bin/env bash
# From a fresh machine: installs what is needed, builds the programs the demo
# runs (in build/, configured as tools/test.sh configures it), prepares the
# state root and runs the main job on an emulated drive: a blank DVD+RW in an
# emulated DVD writer E: is formatted with UDF 2.50 by the console format
# program Plimsett; then our own checker and two readers written by others
# (udfdump of udfclient, and 7-Zip) read the disc; at the end our driver
# mounts it read-write for Linux programs (ostrel-udf, FUSE), cp copies files
# onto it, and after the unmount 7-Zip's extraction matches them byte for
# byte and udfdump lists them. Every step
# must succeed: the first that fails ends the demo with exit code 1.
set -euo pipefail
cd "$(dirname "$0")/.."

step=0
heading() {
  step=$((step + 1))
  printf '\n== %d. %s ==\n' "$step" "$1"
}
# Indents a tool's output so that it stands apart from the demo's own words.
indent() { sed 's/^/    /'; }

source tools/progress.sh

heading "Install what is missing (Debian packages; needs root or sudo; about 5 minutes on two cores the first time)"
# install-deps.sh keeps apt's output in a log of its own and says where.
if ! bash tools/install-deps.sh 2>&1 | indent; then
  echo "    this step failed: the demo stops here"
  exit 1
fi
echo "    done"

heading "Build the programs this demo runs (into build/bin; about 7 minutes on two cores the first time)"
build_log=$(log_dir)/demo-build.log
echo "    the compiler's output goes to $build_log"
set +e
bash tools/build.sh Plimsett iso1 drivectl ostrel-setup udfcheck_tool ostrel-udf 2>&1 | tee "$build_log" |
  build_progress "    "
built=${PIPESTATUS[0]}
set -e
if [ "$built" -ne 0 ]; then
  tail -n 30 "$build_log" | indent
  echo "    the build failed (its whole output is in $build_log): the demo stops here"
  exit 1
fi
echo "    done"
bin=$PWD/build/bin

heading "Prepare the state root (where drives, discs and the registry live)"
"$bin/ostrel-setup" | indent

heading "Make an emulated DVD writer E: and put a blank DVD+RW in it"
"$bin/drivectl" remove E >/dev/null 2>&1 || true
# dvd-rw-nomrw names the writer: a DVD+/-RW drive without Mount Rainier.
"$bin/drivectl" create E dvd-rw-nomrw | indent
"$bin/drivectl" insert E dvd+rw blank | indent
"$bin/drivectl" list | indent

heading "Format the DVD+RW with UDF 2.50, label \"OSTREL DEMO\" (Plimsett; its question answered with y)"
set +e
echo y | "$bin/Plimsett" E: /V:2.50 /L:OSTREL DEMO | indent
plimsett=${PIPESTATUS[1]}
set -e
echo "    Plimsett ended with exit code $plimsett (0 is success)"

heading "The drive afterwards"
"$bin/drivectl" list | indent
image=$("$bin/drivectl" image E)
echo "    the disc's contents are kept in $image"

heading "Our own checker, udfcheck, reads the disc image"
set +e
"$bin/udfcheck" "$image" | indent
checker=${PIPESTATUS[0]}
set -e

heading "Another system's reader: udfdump (package udfclient) opens the volume"
dump=$(udfdump -b 2048 -t "$image" 2>&1 || true)
# The volume and its contents as udfdump found them.
grep -E "Primary volume|contains logical volume|marked closed|mapping [0-9]" <<<"$dump" |
  sed 's/^[[:space:]]*//; s/^marked closed/integrity marked closed/' | indent
udfdump_reads=0
grep -q "contains logical volume  \`OSTREL DEMO\`" <<<"$dump" && udfdump_reads=1
cat <<'EOF'
    udfdump also prints notes about itself, left out above:
    "marked read-only due to read-only support for Metadata partition":
      udfclient can read but not write volumes with a metadata partition
      (UDF 2.50 and later), so it opens this one read-only;
    "unallocated space descriptor ignored": udfclient has no use for the
      descriptor that lists unallocated space.
    Neither is a fault of the disc.
    The root folder is empty: nothing has been written to the new disc yet.
EOF

heading "Another system's reader: 7-Zip (package p7zip-full) opens the volume"
# -tudf: the disc also holds a small ISO 9660 volume with a note for systems
# that read no UDF, which 7-Zip would list otherwise.
seven=$(7z l -tudf "$image" 2>&1 || true)
grep -E "^Type = |^Version = |VolumeId: |ApplicationId: " <<<"$seven" | sed 's/^[[:space:]]*//' | indent
# The listing's header and its totals line (size, compressed size, files).
grep -E "^ +Date +Time +Attr|[0-9]+ files(, [0-9]+ folders)?$" <<<"$seven" | indent
seven_reads=0
grep -q "^Type = Udf" <<<"$seven" && grep -q "VolumeId: OSTREL DEMO" <<<"$seven" && seven_reads=1
cat <<'EOF'
    7-Zip also says "Headers Error" and "There are data after the end of
    archive": it says so of every UDF disc image file, also of those that
    newfs_udf (udfclient) makes.
EOF

heading "Our driver mounts the disc for Linux programs (ostrel-udf, FUSE); cp writes files onto it"
# Plimsett let the disc go at its end (the tray is open): it goes back in.
"$bin/drivectl" load E | indent
mnt=$(mktemp -d)
files=$(mktemp -d)
mkdir -p "$files/photos"
seq 1 20000 >"$files/numbers.txt"
head -c 1500000 /dev/urandom >"$files/photos/random.bin"
printf 'Written through the mount point.\n' >"$files/photos/note.txt"
mounted=0
set +e
"$bin/ostrel-udf" E: "$mnt" 2>&1 | indent
mount_status=${PIPESTATUS[0]}
set -e
if [ "$mount_status" = 0 ]; then
  served=1
  cp -r "$files/." "$mnt/" 2>&1 | indent || served=0
  echo "    cp -r copied numbers.txt and photos/ onto the disc; ls -la $mnt:"
  ls -la "$mnt" 2>&1 | indent || served=0
  df -h "$mnt" 2>&1 | indent || served=0
  if "$bin/ostrel-udf" -u "$mnt" 2>&1 | indent; then
    echo "    unmounted: every byte written is on the disc, the driver dismounted the volume and shut down"
  else
    served=0
  fi
  mounted=$served
else
  echo "    the disc could not be mounted here (ostrel-udf exit code $mount_status; the message above says why)"
fi
rmdir "$mnt" 2>/dev/null || true

heading "The copied files read back by the other systems' readers, byte for byte"
copied=0
if [ "$mounted" = 1 ]; then
  out=$(mktemp -d)
  7z x -tudf -o"$out" "$image" >/dev/null 2>&1 || true
  sums() { (cd "$1" && sha256sum numbers.txt photos/random.bin photos/note.txt); }
  echo "    SHA-256 of the files 7-Zip extracted (7z x), against the files copied:"
  sums "$out" 2>&1 | indent
  [ "$(sums "$out" 2>/dev/null)" = "$(sums "$files")" ] && copied=1
  [ "$copied" = 1 ] && echo "    the same as the sources" || echo "    NOT the same as the sources"
  names=$(udfdump -b 2048 -t "$image" 2>&1 || true)
  for name in numbers.txt photos random.bin note.txt; do
    grep -q "$name" <<<"$names" || copied=0
  done
  echo "    udfdump lists numbers.txt, photos, random.bin and note.txt: $([ "$copied" = 1 ] && echo yes || echo no)"
  rm -rf "$out"
fi
rm -rf "$files"

heading "Result"
yesno() { [ "$1" = 1 ] && echo yes || echo no; }
if [ "$plimsett" = 0 ] && [ "$checker" = 0 ] && [ "$udfdump_reads" = 1 ] && [ "$seven_reads" = 1 ] &&
  [ "$mounted" = 1 ] && [ "$copied" = 1 ]; then
  echo "    The blank DVD+RW in the emulated writer E: is formatted with UDF 2.50."
  echo "    Our checker finds the file system sound, two readers written by"
  echo "    others, udfdump and 7-Zip, open the volume \"OSTREL DEMO\": another"
  echo "    system reads the disc; our driver mounts it read-write for Linux"
  echo "    programs, and the files cp wrote through it read back byte for byte."
else
  echo "    Something went wrong: Plimsett exit code $plimsett, checker exit code $checker,"
  echo "    udfdump read the volume: $(yesno $udfdump_reads), 7-Zip read the volume: $(yesno $seven_reads),"
  echo "    our driver mounted it: $(yesno $mounted), the copied files read back: $(yesno $copied)."
  exit 1
fi

