#!/usr/bin/env bash
# Renders the repair window offscreen to a PNG, and its messages beside it:
#   screenshot.sh [OUT.png] [BUILD_DIR]
# The messages, as the window's tests meet them, go into the folder of
# OUT.png: window-damaged.png (a damaged entry, with the offer to recover),
# window-damaged-details.png (the same with its details shown),
# window-recovered.png (the recovery's end), window-cut.png (a file cut
# short), window-stopped.png (a repair stopped by Cancel) and
# window-partial.png (the offer to delete an earlier unfinished copy).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
out="$(realpath -m "${1:-$root/docs/window.png}")"
dir="${2:-build/release}"
cd "$root"
ORPF_BUILD_TARGET="${ORPF_BUILD_TARGET:-gui_tests}" bash scripts/build.sh "$dir" >/dev/null
mkdir -p "$(dirname "$out")"
QT_QPA_PLATFORM=offscreen ORPF_SCREENSHOT="$out" \
  "$dir/tests/gui/gui_tests" --gtest_filter='MainWindowTest.RendersAtItsDesignedSize' >/dev/null
echo "$out"
QT_QPA_PLATFORM=offscreen ORPF_SCREENSHOT_DIR="$(dirname "$out")" "$dir/tests/gui/gui_tests" \
  --gtest_filter='RepairThroughWindowTest.DamageIsAMessage*:RepairThroughWindowTest.ACutFile*:RepairThroughWindowTest.Cancel*:RepairThroughWindowTest.ARepairThatIsDone*' >/dev/null
for f in window-damaged window-damaged-details window-recovered window-cut window-stopped window-partial; do
  echo "$(dirname "$out")/$f.png"
done
