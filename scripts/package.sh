#!/usr/bin/env bash
# Builds a Release without the tests in build/package and makes the Debian
# package orpf_<version>_<arch>.deb there (or in the folder given):
#   package.sh [OUTDIR]
# Install it with: apt install ./orpf_<version>_<arch>.deb
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
out="$(realpath -m "${1:-build/package}")"
bash scripts/setup.sh
bash scripts/build.sh build/package -DBUILD_TESTING=OFF >&2
mkdir -p "$out"
cpack --config build/package/CPackConfig.cmake -G DEB -B "$out" >&2
rm -rf "$out/_CPack_Packages"
ls "$out"/orpf_*.deb
