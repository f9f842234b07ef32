#!/usr/bin/env bash
# Builds the libFuzzer target with clang under AddressSanitizer +
# UndefinedBehaviorSanitizer and runs it, seeded with tests/fuzz/corpus (left
# unchanged): fuzz.sh RUNS runs a fixed number of inputs from a fixed seed,
# so that a run gives the same result on every machine (CI); fuzz.sh
# --seconds S explores at random for S seconds (longer runs by hand).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
limit=(-seed=1 "-runs=${1:-60000}")
if [ "${1:-}" = "--seconds" ]; then
  limit=("-max_total_time=${2:?seconds}")
fi
dir=build/fuzz
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
  -DORPF_FUZZ=ON -DORPF_SANITIZE=ON -DORPF_BUILD_GUI=OFF >/dev/null
cmake --build "$dir" --target zip_fuzzer -j2 >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$dir/artifacts"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  "$dir/tests/fuzz/zip_fuzzer" "${limit[@]}" -max_len=16384 -timeout=20 -rss_limit_mb=2048 \
  -print_final_stats=1 -artifact_prefix="$dir/artifacts/" "$work" tests/fuzz/corpus
