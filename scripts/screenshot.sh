#!/usr/bin/env bash
# Renders the repair window offscreen to a PNG: screenshot.sh [OUT.png] [BUILD_DIR]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
out="$(realpath -m "${1:-$root/docs/window.png}")"
dir="${2:-build/release}"
cd "$root"
bash scripts/build.sh "$dir" >/dev/null
mkdir -p "$(dirname "$out")"
QT_QPA_PLATFORM=offscreen ORPF_SCREENSHOT="$out" \
  "$dir/tests/gui/gui_tests" --gtest_filter='MainWindowTest.RendersAtItsDesignedSize' >/dev/null
echo "$out"
