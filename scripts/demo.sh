#!/usr/bin/env bash
# Makes a sample damaged project file of about 4.5 GiB (sparse: a few MB on
# disk) in the folder given (default: a new temporary folder), shows what
# unzip makes of it, repairs it and tests the repair with unzip.
# Builds only the command and the sample's writer, showing the build's
# progress on stderr.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/build/release"
bash "$root/scripts/setup.sh"
ORPF_BUILD_TARGET="orpf orpf-make-sample" bash "$root/scripts/build.sh" "$build" >&2
dir=$(realpath -m "${1:-$(mktemp -d)}")
mkdir -p "$dir"
sample="$dir/sample.orpf"
# A sample left by an earlier run is written anew.
rm -f "$sample"
"$build/tests/orpf-make-sample" "$sample"
echo "on disk: $(du -h "$sample" | cut -f1)"

# unzip meets the damage: its own first lines, and its exit status.
damaged() {
  echo
  echo "\$ $*"
  local status=0
  "$@" >"$dir/unzip.out" 2>&1 || status=$?
  head -n 8 "$dir/unzip.out"
  [ "$(wc -l <"$dir/unzip.out")" -le 8 ] || echo "..."
  echo "(exit status $status)"
  rm -f "$dir/unzip.out"
}
cd "$dir"
damaged unzip -l sample.orpf
damaged unzip -t sample.orpf
echo
# --force: a folder used before holds the repair of the last sample.
echo "\$ orpf repair --force sample.orpf"
"$build/tool/orpf" repair --force sample.orpf
echo
echo "\$ unzip -tq REPAIR_sample.orpf"
unzip -tq REPAIR_sample.orpf
