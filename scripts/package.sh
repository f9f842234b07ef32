#!/usr/bin/env bash
# Builds a Release without the tests in build/package and makes the Debian
# package orpf_<version>_<arch>.deb there (or in the folder given), then
# checks it (tests/install/check_package.sh: lintian finds no error):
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
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' build/package/CMakeCache.txt)
deb="$out/orpf_${version}_$(dpkg --print-architecture).deb"
bash tests/install/check_package.sh "$deb" "$version" >&2
echo "$deb"
