#!/usr/bin/env bash
# Installs the build and test dependencies from Debian's packages, when missing.
set -euo pipefail
pkgs=(g++ cmake ninja-build pkg-config libgtest-dev libgmock-dev libbenchmark-dev udfclient p7zip-full libfltk1.3-dev libx11-dev xvfb xauth x11-utils xdotool trayer tint2 openbox libfuse3-dev fuse3 attr ccache lld)
pkgs+=(fio dbench rsync git)  # the mount tests and tools/mount-load.sh run them through the mount
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo_cmd=""
  [ "$(id -u)" -ne 0 ] && sudo_cmd="sudo"
  $sudo_cmd env DEBIAN_FRONTEND=noninteractive apt-get update -qq
  $sudo_cmd env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
