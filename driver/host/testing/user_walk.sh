#!/usr/bin/env bash
# What a new user does with a freshly mounted disc, for the mount tests:
#   user_walk.sh source SRC        makes the source: a tree of small, large and
#                                  sparse files, a tar archive and a git repository
#   user_walk.sh apply SRC DIR     copies, moves, removes, truncates, touches,
#                                  unpacks, clones and syncs from SRC into DIR
#   user_walk.sh times DIR         the times the walk set on purpose (touch -d,
#                                  tar x, rsync -a), one line per file
#   user_walk.sh clone DIR         git's view of the clone in DIR: clean, at the
#                                  source's commit, every object sound
# The walk is applied alike to the mount and to a folder of the host's disk;
# afterwards the two must hold the same (`diff -r -x .git`, the clone's
# objects and refs byte for byte). The first command that fails ends the walk
# with its exit code, after saying which it was.
set -euo pipefail
export LC_ALL=C TZ=UTC GIT_CONFIG_NOSYSTEM=1 HOME=${TMPDIR:-/tmp}
git_() { git -c user.name=walk -c user.email=walk@example.invalid -c init.defaultBranch=main "$@"; }
trap 'echo "user_walk: failed: $BASH_COMMAND" >&2' ERR

case "$1" in
source)
  src=$2
  mkdir -p "$src/tree/small/deeper" "$src/tree/gone/inner" "$src/tree/deep/er"
  for i in $(seq -w 1 24); do
    head -c $((10#$i * 173)) /dev/urandom >"$src/tree/small/f$i"
  done
  for i in 1 2 3; do
    printf 'nested %s\n' "$i" >"$src/tree/small/deeper/n$i.txt"
    printf 'to be removed %s\n' "$i" >"$src/tree/gone/inner/r$i"
    head -c 3000 /dev/urandom >"$src/tree/deep/er/d$i"
  done
  : >"$src/tree/empty"
  head -c $((2 << 20)) /dev/urandom >"$src/tree/large.bin"
  head -c $((1 << 20)) /dev/urandom >"$src/tree/to-cut.bin"
  # Sparse: islands of data in 4 MiB of holes.
  truncate -s 4M "$src/tree/sparse.bin"
  printf 'island one' | dd of="$src/tree/sparse.bin" bs=1 seek=70000 conv=notrunc status=none
  head -c 5000 /dev/urandom | dd of="$src/tree/sparse.bin" bs=1 seek=$((3 << 20)) conv=notrunc status=none
  mkdir -p "$src/packed/docs"
  for i in 1 2 3 4; do seq 1 $((i * 500)) >"$src/packed/docs/list$i.txt"; done
  touch -d '1999-12-31 23:59:58' "$src/packed/docs/list2.txt"
  tar -cf "$src/archive.tar" -C "$src" packed
  mkdir "$src/repo"
  (
    cd "$src/repo"
    git_ init -q
    seq 1 1000 >numbers.txt
    mkdir lib && printf 'int main() { return 0; }\n' >lib/main.c
    git_ add -A && git_ commit -qm first
    seq 1 1200 >numbers.txt && printf 'notes\n' >NOTES
    git_ add -A && git_ commit -qm second
  )
  ;;
apply)
  src=$2 dir=$3
  cp -r "$src/tree" "$dir/tree"
  mv "$dir/tree/small/f01" "$dir/tree/moved-f01"
  mv "$dir/tree/deep" "$dir/tree/small/deep-moved"
  mv -T "$dir/tree/small/f02" "$dir/tree/small/f03"  # replaces f03
  rm -r "$dir/tree/gone"
  truncate -s 1000 "$dir/tree/to-cut.bin"
  truncate -s 300000 "$dir/tree/small/f04"  # grows with a hole
  truncate -s 0 "$dir/tree/small/f05"
  touch -d '2001-02-03 04:05:06' "$dir/tree/small/f06"
  touch -d '2030-07-08 09:10:11' "$dir/tree/small/deeper"
  mkdir -p "$dir/made/a/b/c"
  rmdir "$dir/made/a/b/c" "$dir/made/a/b"
  printf 'appended' >>"$dir/tree/small/f07"
  mkdir "$dir/unpacked"
  tar -xf "$src/archive.tar" -C "$dir/unpacked"
  git_ clone -q "$src/repo" "$dir/clone"
  test -z "$(git_ -C "$dir/clone" status --porcelain)"
  rsync -a "$src/tree/" "$dir/synced/"
  ;;
times)
  dir=$2
  cd "$dir"
  {
    find unpacked/packed synced -printf '%p %TY-%Tm-%Td %TH:%TM:%.2TS\n'
    find tree/small/f06 tree/small/deeper -maxdepth 0 -printf '%p %TY-%Tm-%Td %TH:%TM:%.2TS\n'
  } | sort
  ;;
clone)
  dir=$2
  git_ -C "$dir/clone" status --porcelain
  git_ -C "$dir/clone" rev-parse HEAD
  git_ -C "$dir/clone" fsck --no-progress 2>&1
  ;;
*)
  echo "usage: user_walk.sh source SRC | apply SRC DIR | times DIR | clone DIR" >&2
  exit 1
  ;;
esac
