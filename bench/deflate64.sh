#!/usr/bin/env bash
# Deflate64 decode against zlib's inflate on the same content: a text and a
# binary file of about 48 MB each (this project's sources and the system's
# shared libraries, repeated), each put into an archive by 7-Zip with
# `-mm=Deflate64`, then timed by bench_deflate64 (see bench/deflate64.cpp).
# Prints a Markdown table: MB/s of uncompressed bytes, medians of the runs.
#
# usage: bench/deflate64.sh [--runs N] [--work DIR] [--build DIR]
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
RUNS=5
WORK=$ROOT/bench/work/deflate64
BUILD=$ROOT/build/release
while [ $# -gt 0 ]; do
  case $1 in
    --runs) RUNS=$2; shift ;;
    --work) WORK=$2; shift ;;
    --build) BUILD=$2; shift ;;
    *) echo "deflate64.sh: unknown argument $1" >&2; exit 2 ;;
  esac
  shift
done
ORPF_BUILD_TARGET=bench_deflate64 bash "$ROOT/scripts/build.sh" "$BUILD" >/dev/null
mkdir -p "$WORK"
SIZE=$((48 * 1000 * 1000))
fill() {  # fill OUT FILES...: the files, again and again, to SIZE bytes
  local out=$1; shift
  [ -s "$out" ] && return
  { while :; do cat "$@"; done 2>/dev/null | head -c "$SIZE" >"$out"; } || true  # the loop ends by SIGPIPE
}
fill "$WORK/text.txt" $(find "$ROOT/archive" "$ROOT/tool" "$ROOT/tests" "$ROOT/platform" -name '*.cpp' -o -name '*.h' | sort) "$ROOT/README.md"
fill "$WORK/binary.bin" $(find /usr/lib/x86_64-linux-gnu /usr/lib -maxdepth 1 -name '*.so*' -type f 2>/dev/null | sort | head -200)
echo "| Content | zlib inflate, MB/s | Deflate64, MB/s | Deflate64 ÷ zlib |"
echo "|---|---|---|---|"
for f in text.txt binary.bin; do
  [ -s "$WORK/$f.zip" ] || (cd "$WORK" && 7zz a -tzip -mm=Deflate64 -bd -bso0 "$f.zip" "$f")
  read -r zlib d64 ratio < <("$BUILD/bench/bench_deflate64" "$WORK/$f.zip" "$RUNS")
  printf '| %s | %s | %s | %s |\n' "$f" "$zlib" "$d64" "$ratio"
done
