#!/usr/bin/env bash
# Makes a sample damaged project file of about 4.5 GiB (sparse: a few MB on
# disk) in the folder given (default: a new temporary folder), shows what
# unzip makes of it, repairs it and tests the repair with unzip.
# Builds only the command and the sample's writer, showing the build's
# progress on stderr.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/build/release"
dir=$(realpath -m "${1:-$(mktemp -d)}")
mkdir -p "$dir"
sample="$dir/sample.orpf"
# A file of that name may be someone's own: it is never replaced.
if [ -e "$sample" ]; then
  echo "demo: $sample exists; remove it (a sample of an earlier run) or name another folder" >&2
  exit 1
fi
bash "$root/scripts/setup.sh"
ORPF_BUILD_TARGET="orpf orpf-make-sample" bash "$root/scripts/build.sh" "$build" >&2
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
# --force: the repair of an earlier sample may be there.
echo "\$ orpf repair --force sample.orpf"
"$build/tool/orpf" repair --force sample.orpf
echo
echo "\$ unzip -tq REPAIR_sample.orpf"
unzip -tq REPAIR_sample.orpf
