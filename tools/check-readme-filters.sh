#!/usr/bin/env bash
# Fails when a README's test command selects no test: every `ctest ... -R
# FILTER` in a README.md of the repository is listed against a build folder
# (ctest -N, nothing runs). A filter that selects nothing, or an alternative
# of it (a part between top-level "|") that names no test, is reported with
# its README.
#   bash tools/check-readme-filters.sh [BUILD]    # default build/
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
if [ ! -f "$build/CTestTestfile.cmake" ]; then
  echo "check-readme-filters: $build holds no configured build" >&2
  exit 2
fi

# The READMEs of the source tree (build folders left out).
readmes() {
  if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    git ls-files -- 'README.md' '*/README.md'
  else
    find . -name 'build*' -prune -o -name README.md -print | sed 's|^\./||'
  fi
}
# The filters after -R in a README: quoted with ' or ", or a bare word.
filters() {
  grep -o "ctest [^\`]*-R *\('[^']*'\|\"[^\"]*\"\|[^ \`'\"]*\)" "$1" |
    sed -e "s/.*-R *//" -e "s/^'\(.*\)'\$/\1/" -e 's/^"\(.*\)"$/\1/'
}
# A filter's alternatives: split at the "|" outside parentheses.
alternatives() {
  awk '{ depth = 0; part = ""
         for (i = 1; i <= length($0); i++) {
           c = substr($0, i, 1)
           if (c == "(") depth++
           if (c == ")") depth--
           if (c == "|" && depth == 0) { print part; part = "" } else part = part c
         }
         print part }' <<<"$1"
}

names=$(ctest --test-dir "$build" -N | sed -n 's/^ *Test *#[0-9]*: //p')
failed=0
checked=0
while IFS= read -r readme; do
  while IFS= read -r filter; do
    [ -n "$filter" ] || continue
    checked=$((checked + 1))
    count=$(ctest --test-dir "$build" -N -R "$filter" | sed -n 's/^Total Tests: *//p')
    if [ "${count:-0}" -eq 0 ]; then
      echo "$readme: ctest -R '$filter' selects no test" >&2
      failed=1
      continue
    fi
    while IFS= read -r part; do
      if ! grep -qE -- "$part" <<<"$names"; then
        echo "$readme: '$part' of ctest -R '$filter' names no test" >&2
        failed=1
      fi
    done < <(alternatives "$filter")
  done < <(filters "$readme")
done < <(readmes)
if [ "$checked" -eq 0 ]; then
  echo "check-readme-filters: no README gives a test filter" >&2
  exit 1
fi
[ "$failed" -eq 0 ] && echo "check-readme-filters: each of the $checked test filters of the READMEs selects tests"
exit "$failed"
