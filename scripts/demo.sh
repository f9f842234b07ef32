#!/usr/bin/env bash
# Makes a sample damaged project file of about 4.5 GiB (sparse: a few MB on
# disk) in the folder given (default: a new temporary folder), and repairs it.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bash "$root/scripts/setup.sh"
bash "$root/scripts/build.sh" "$root/build/release" >/dev/null
dir=${1:-$(mktemp -d)}
mkdir -p "$dir"
"$root/build/release/tests/orpf-make-sample" "$dir/sample.orpf"
echo "on disk: $(du -h "$dir/sample.orpf" | cut -f1)"
echo "unzip's view of the damaged file:"
unzip -l "$dir/sample.orpf" 2>&1 | tail -n 3 || true
# --force: a folder used before holds the repair of the last sample.
"$root/build/release/tool/orpf" repair --force "$dir/sample.orpf"
echo "unzip -t of the repaired file:"
unzip -tq "$dir/REPAIR_sample.orpf"
