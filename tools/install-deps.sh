#!/usr/bin/env bash
# Installs the build and test dependencies from Debian's packages, when missing.
# apt's output goes to build-logs/install-deps.log; the terminal gets a line
# per stage and its progress.
set -euo pipefail
cd "$(dirname "$0")/.."
pkgs=(g++ cmake ninja-build pkg-config libgtest-dev libgmock-dev libbenchmark-dev udfclient p7zip-full libfltk1.3-dev libx11-dev xvfb xauth x11-utils xdotool trayer tint2 openbox libfuse3-dev fuse3 attr ccache lld)
pkgs+=(fio dbench rsync git)  # the mount tests and tools/mount-load.sh run them through the mount
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -gt 0 ] || exit 0
source tools/progress.sh
log=$(log_dir)/install-deps.log
: >"$log"
sudo_cmd=""
[ "$(id -u)" -ne 0 ] && sudo_cmd="sudo"
# apt's own output goes to the log; a failure shows its end and names it.
failed() {
  tail -n 20 "$log" | sed 's/^/    /' >&2
  echo "install-deps: $1 failed; apt's whole output is in $log" >&2
  exit 1
}
echo "install-deps: ${#missing[@]} Debian packages are missing (${missing[*]})."
echo "install-deps: installing them and what they need takes about 2 to 5 minutes on two cores the first time;"
echo "install-deps: apt's output goes to $log"
start=$SECONDS
echo "    reading the package lists (apt-get update)"
$sudo_cmd env DEBIAN_FRONTEND=noninteractive apt-get update -q >>"$log" 2>&1 || failed "apt-get update"
# The status lines (APT::Status-Fd) come through fd 3 to the progress lines.
set +e
$sudo_cmd env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends \
  -o APT::Status-Fd=3 "${missing[@]}" 3>&1 >>"$log" 2>&1 | apt_progress "    "
rc=${PIPESTATUS[0]}
set -e
[ "$rc" -eq 0 ] || failed "apt-get install"
echo "install-deps: done in $(minutes $((SECONDS - start)))"
