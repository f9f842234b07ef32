#!/usr/bin/env bash
# Installs what building and testing need, from Debian's packages. Skips
# apt-get entirely when everything is already there.
set -euo pipefail

PACKAGES=(
  build-essential cmake g++ pkg-config
  zlib1g-dev libbz2-dev liblzma-dev libzstd-dev libgtest-dev libcli11-dev
  qt6-base-dev libbackward-cpp-dev libdw-dev
  clang libclang-rt-14-dev
  python3 zip unzip 7zip libarchive-tools time
)

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}" >&2
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
