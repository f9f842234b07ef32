#!/usr/bin/env bash
# Installs what the Windows cross build needs from Debian's packages (the
# mingw-w64 compilers, zlib's Windows build, Wine, NSIS, Python), and builds
# static Windows libraries of bzip2, xz's liblzma and Zstandard, which Debian
# does not package for mingw, from Debian's own sources into a prefix:
#   windows-deps.sh [PREFIX]        (default $ORPF_WINDOWS_DEPS_PREFIX, which the
#                                    toolchain file reads too, else build/windows-deps/prefix)
# The prefix is kept: a later run rebuilds nothing while it holds the source
# versions of the package index and was built by this same script. The index
# is fetched again when it is a week old (ORPF_WINDOWS_DEPS_REFRESH=1: now).
#
# The sources come from a sources list of its own (one deb-src line for the
# machine's release, on the mirror the machine already uses), with its own
# index and cache beside the prefix: the machine's apt settings stay as they
# are.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
prefix="$(realpath -m "${1:-${ORPF_WINDOWS_DEPS_PREFIX:-build/windows-deps/prefix}}")"
work="$(dirname "$prefix")"
triplet=x86_64-w64-mingw32
# the toolchain file finds the libraries there
export ORPF_WINDOWS_DEPS_PREFIX="$prefix"
jobs=2  # the machines are shared: two compilers at most, niced
start=$SECONDS

PACKAGES=(
  # the compilers with the posix thread model (std::thread), and their runtime
  gcc-mingw-w64-x86-64-posix g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 mingw-w64-x86-64-dev
  libz-mingw-w64-dev
  # GoogleTest's sources: the unit tests are built for Windows with it
  googletest
  # `wine` is the launcher; wine64 runs 64-bit programs
  wine wine64
  nsis
  # the portable zip is written and checked with Python's zipfile
  python3
  # apt-get source unpacks with dpkg-source; xz's configure needs make
  dpkg-dev make cmake ninja-build pkg-config debian-archive-keyring
)

installed=$'\n'$(dpkg-query -W -f='${db:Status-Status} ${Package}\n' "${PACKAGES[@]}" 2>/dev/null || true)$'\n'
missing=()
for p in "${PACKAGES[@]}"; do
  [[ $installed == *$'\n'"installed $p"$'\n'* ]] || missing+=("$p")
done
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
if [ ${#missing[@]} -gt 0 ]; then
  echo "windows-deps: installing ${missing[*]}" >&2
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  echo "windows-deps: installed in $((SECONDS - start)) s" >&2
fi

# --- the private sources list ---
apt_dir=$work/apt
. /etc/os-release
codename=${VERSION_CODENAME:?no release codename in /etc/os-release}
mkdir -p "$apt_dir/parts" "$apt_dir/state/lists/partial" "$apt_dir/cache/archives/partial"
APT=(
  -o "Dir::Etc::SourceList=$apt_dir/sources.list" -o "Dir::Etc::SourceParts=$apt_dir/parts"
  -o "Dir::State=$apt_dir/state" -o "Dir::Cache=$apt_dir/cache"
  # root downloads into folders that apt's own user may not write
  -o "APT::Sandbox::User=root" -q
)
if [ ! -f "$apt_dir/sources.list" ]; then
  # The mirror that serves the machine's release: its main component's index.
  mirror=$(apt-cache policy | awk -v s="$codename/main" '$3 == s && $4 == "amd64" { print $2; exit }')
  if [ -z "$mirror" ]; then
    $SUDO apt-get update -qq
    mirror=$(apt-cache policy | awk -v s="$codename/main" '$3 == s && $4 == "amd64" { print $2; exit }')
  fi
  [ -n "$mirror" ] || { echo "windows-deps: no mirror of $codename/main in apt's sources" >&2; exit 1; }
  echo "deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $mirror $codename main" \
    >"$apt_dir/sources.list"
fi
lists=("$apt_dir"/state/lists/*Sources*)
if [ "${ORPF_WINDOWS_DEPS_REFRESH:-0}" = 1 ] || [ ! -e "${lists[0]}" ] ||
  [ -n "$(find "${lists[0]}" -mtime +7)" ]; then
  echo "windows-deps: fetching the source index" >&2
  apt-get "${APT[@]}" update >/dev/null
  lists=("$apt_dir"/state/lists/*Sources*)
fi

SOURCES=(bzip2 xz-utils libzstd)
source_version() {
  apt-cache "${APT[@]}" showsrc --only-source "$1" | awk '/^Version:/ { print $2; exit }'
}
# What the prefix must hold: the three versions, built by the recipe below
# (the part of this script from "--- building ---" on, as it is now).
wanted=""
for s in "${SOURCES[@]}"; do
  v=$(source_version "$s")
  [ -n "$v" ] || { echo "windows-deps: no source package $s in the index" >&2; exit 1; }
  wanted+="$s $v"$'\n'
done
wanted+="recipe $(sed -n '/^# --- building ---$/,$p' "${BASH_SOURCE[0]}" | sha256sum | cut -d' ' -f1)"$'\n'
stamp=$prefix/built-from

report() {
  echo "windows-deps: $1 $prefix ($2 s):"
  grep -v '^recipe ' "$stamp" | sed 's/^/  source /'
  for lib in "$prefix"/lib/libbz2.a "$prefix"/lib/liblzma.a "$prefix"/lib/libzstd.a /usr/$triplet/lib/libz.a; do
    printf '  %-60s %8d bytes\n' "$lib" "$(stat -c %s "$lib")"
  done
}

if [ -f "$stamp" ] && [ "$(cat "$stamp")"$'\n' = "$wanted" ]; then
  report "cached in" "$((SECONDS - start))"
  exit 0
fi

# --- building ---
echo "windows-deps: building into $prefix" >&2
# Built beside it and put in its place when complete: the builds that use the
# prefix never see a part of it.
into=$prefix.new
# Each step's wall time and its CPU time (user and system, of the programs it
# ran): on a machine that others share, the CPU time says more.
# (`times` runs in this shell: in a subshell it would see no children.)
cpu_seconds() {
  times >"$work/times"
  cpu=$(awk 'NR == 2 { gsub(/[ms]/, " "); printf "%.0f", $1 * 60 + $2 + $3 * 60 + $4 }' "$work/times")
}
step_start=$SECONDS
cpu_seconds
step_cpu=$cpu
step() {
  cpu_seconds
  echo "windows-deps:   $1 in $((SECONDS - step_start)) s (CPU $((cpu - step_cpu)) s)" >&2
  step_start=$SECONDS
  step_cpu=$cpu
}
rm -rf "$into" "$work/src" "$work/build"
mkdir -p "$into/lib" "$into/include" "$work/src" "$work/build"
CC=$triplet-gcc-posix
AR=$triplet-ar
export CFLAGS="-O2"
(
  cd "$work/src"
  for s in "${SOURCES[@]}"; do
    apt-get "${APT[@]}" source --only-source "$s=$(source_version "$s")" >/dev/null 2>"$work/src/$s.log" ||
      { cat "$work/src/$s.log" >&2; exit 1; }
  done
)
step "sources fetched"
srcdir() { find "$work/src" -mindepth 1 -maxdepth 1 -type d -name "$1-*" | head -1; }

# bzip2: the library's seven files, as its Makefile makes libbz2.a.
bz=$(srcdir bzip2)
mkdir -p "$work/build/bzip2"
printf '%s\n' blocksort huffman crctable randtable compress decompress bzlib |
  xargs -P$jobs -I{} nice $CC $CFLAGS -Wall -D_FILE_OFFSET_BITS=64 -c "$bz/{}.c" -o "$work/build/bzip2/{}.o"
$AR rcs "$into/lib/libbz2.a" "$work/build/bzip2"/*.o
cp "$bz/bzlib.h" "$into/include/"
step "bzip2 built"

# liblzma alone, with xz's CMake build and this project's toolchain file:
# only the library's target is built (no xz program, scripts, translations
# or documents); autotools' configure and libtool took several minutes here.
xz=$(srcdir xz-utils)
nice cmake -S "$xz" -B "$work/build/xz" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-mingw-w64.cmake" -DCMAKE_C_FLAGS_RELEASE="-DNDEBUG" \
  -DBUILD_SHARED_LIBS=OFF >"$work/build/xz.log" 2>&1 ||
  { tail -30 "$work/build/xz.log" >&2; exit 1; }
nice cmake --build "$work/build/xz" -j$jobs --target liblzma >>"$work/build/xz.log" 2>&1 ||
  { tail -30 "$work/build/xz.log" >&2; exit 1; }
# That build of this version leaves out MicroLZMA, which autotools' build
# has: its two files are compiled as the library's others are, and added.
(
  cd "$work/build/xz"
  ninja -t commands liblzma >commands.txt
  compile=$(grep -m1 '/common/alone_decoder\.c$' commands.txt)
  for f in microlzma_decoder microlzma_encoder; do
    eval "nice ${compile//alone_decoder/$f}" >>"$work/build/xz.log" 2>&1 ||
      { tail -30 "$work/build/xz.log" >&2; exit 1; }
  done
  $AR rs liblzma.a CMakeFiles/liblzma.dir/src/liblzma/common/microlzma_*.c.obj
)
cp "$work/build/xz/liblzma.a" "$into/lib/"
cp -r "$xz/src/liblzma/api/lzma.h" "$xz/src/liblzma/api/lzma" "$into/include/"
step "liblzma built"

# Zstandard with its CMake build and this project's toolchain file: the
# static library, single-threaded (the archive library decodes one frame per
# entry and runs its own threads).
zstd=$(srcdir libzstd)
nice cmake -S "$zstd/build/cmake" -B "$work/build/zstd" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-mingw-w64.cmake" -DCMAKE_INSTALL_PREFIX="$into" \
  -DZSTD_BUILD_PROGRAMS=OFF -DZSTD_BUILD_TESTS=OFF -DZSTD_BUILD_SHARED=OFF -DZSTD_BUILD_STATIC=ON \
  -DZSTD_MULTITHREAD_SUPPORT=OFF >"$work/build/zstd.log" 2>&1 ||
  { tail -30 "$work/build/zstd.log" >&2; exit 1; }
nice cmake --build "$work/build/zstd" -j$jobs --target install >>"$work/build/zstd.log" 2>&1 ||
  { tail -30 "$work/build/zstd.log" >&2; exit 1; }
# pkg-config finds the prefix from the file's own place: the prefix may move.
sed -i 's|^prefix=.*|prefix=${pcfiledir}/../..|' "$into/lib/pkgconfig/libzstd.pc"
step "Zstandard built"
printf '%s' "$wanted" >"$into/built-from"
rm -rf "$prefix"
mv "$into" "$prefix"
report "built into" "$((SECONDS - start))"
