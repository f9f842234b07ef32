#!/usr/bin/env bash
# Installs what building and testing need, from Debian's packages. Skips
# apt-get entirely when everything is already there, and the check itself
# when it found everything since this script and the machine's installed
# packages last changed (a stamp file on this machine, one per work tree).
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build g++ pkg-config
  zlib1g-dev libbz2-dev liblzma-dev libzstd-dev libgtest-dev libcli11-dev
  # ISA-L's inflate and CRC-32 read deflate entries (optional: zlib without it)
  libisal-dev
  qt6-base-dev libbackward-cpp-dev libdw-dev
  clang libclang-rt-14-dev
  python3 zip unzip 7zip libarchive-tools time
  desktop-file-utils groff-base
  # the Debian package's check (tests/install/check_package.sh)
  lintian
  # the benchmark's peers: pigz, and the inflaters weighed against zlib's
  pigz libdeflate-dev
)

# The stamp is newer than dpkg's database (rewritten whenever anyone
# installs or removes a package) and than this script (its package list):
# nothing to check. Only shell built-ins until then: this runs on every
# scripts/run.sh.
self=${BASH_SOURCE[0]}
[[ $self == /* ]] || self=$PWD/$self
stamp=${XDG_CACHE_HOME:-${HOME:-/tmp}/.cache}/orpf/setup-stamp${self//\//_}
if [[ $stamp -nt /var/lib/dpkg/status && $stamp -nt $self ]]; then
  exit 0
fi

# One query for all of them. The stamp takes the time the query starts, so
# that a change made during the check is checked next time.
start=$(date +%s.%N)
installed=$'\n'$(dpkg-query -W -f='${db:Status-Status} ${Package}\n' "${PACKAGES[@]}" 2>/dev/null || true)$'\n'
missing=()
for p in "${PACKAGES[@]}"; do
  [[ $installed == *$'\n'"installed $p"$'\n'* ]] || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}" >&2
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  echo "setup: done" >&2
fi
mkdir -p "${stamp%/*}"
touch -d "@$start" "$stamp"
