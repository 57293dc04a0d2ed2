#!/usr/bin/env bash
# Every name of the suite a shared library leaves to the program that loads
# it must be one the extension host exports: otherwise the library does not
# load and the file manager silently shows no menu and no page.
#   host_symbols_check.sh HOST LIBRARY...
set -euo pipefail
host=$1
shift
exported=$(nm -D --defined-only "$host" | awk '{print $3}' | sort -u)
status=0
for library in "$@"; do
  missing=$(nm -D --undefined-only "$library" | awk '{print $2}' | grep '^_ZN6ostrel' | sort -u |
            comm -23 - <(printf '%s\n' "$exported") || true)
  if [ -n "$missing" ]; then
    echo "$(basename "$library") needs names $(basename "$host") does not export:"
    printf '%s\n' "$missing" | c++filt | sed 's/^/  /'
    status=1
  fi
done
exit $status
