#!/usr/bin/env bash
# Builds into build/release (or the folder and flags given): build.sh [DIR] [cmake args...]
# A new build folder uses Ninja when it is installed; an existing one keeps
# its generator. ORPF_BUILD_TARGET=NAME builds that target alone (or the
# targets it lists, separated by spaces).
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build/release}
shift || true
generator=()
if [ ! -f "$dir/CMakeCache.txt" ]; then
  echo "build: configuring $dir" >&2
  if command -v ninja >/dev/null; then generator=(-G Ninja); fi
fi
cmake -S . -B "$dir" "${generator[@]}" -DCMAKE_BUILD_TYPE=Release "$@" >/dev/null
read -ra targets <<<"${ORPF_BUILD_TARGET:-}"
cmake --build "$dir" -j"$(nproc)" ${targets[@]:+--target "${targets[@]}"}
