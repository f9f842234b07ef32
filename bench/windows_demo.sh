#!/usr/bin/env bash
# The demo's repair (scripts/demo.sh's damaged sample of about 4.5 GiB,
# sparse) by the Windows build under Wine and by the native Linux build, on
# the same file, one after the other:
#   bash bench/windows_demo.sh [FOLDER]      (default: a new temporary folder)
# Prints the wall and CPU seconds of each and the ratio, and checks that the
# two repairs agree byte for byte but for entry times and the fields a
# build fills for its own system (same_archive.py --across-systems).
# Needs the Windows build (scripts/build-windows.sh); builds the native
# command and the sample's writer. Wine's start is timed apart: the server
# runs before the repair, as it would in a session.
# Not -e: a failed repair is reported with its own words, below.
set -uo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/build/release"
exe="$root/build/windows/orpf.exe"
[ -f "$exe" ] || { echo "windows_demo: no $exe: run scripts/build-windows.sh first" >&2; exit 1; }
made_dir=0
if [ $# -gt 0 ]; then
  dir=$(realpath -m "$1")
else
  dir=$(mktemp -d)
  made_dir=1
fi
mkdir -p "$dir"
sample="$dir/sample.orpf"
if [ -e "$sample" ]; then
  echo "windows_demo: $sample exists; remove it (a sample of an earlier run) or name another folder" >&2
  exit 1
fi
bash "$root/scripts/setup.sh" >&2 || exit 1
ORPF_BUILD_TARGET="orpf orpf-make-sample" bash "$root/scripts/build.sh" "$build" >&2 || exit 1

T=$(mktemp -d)
LOGS=$T
cleanup() {
  rm -rf "$T"
  rm -f "$sample" "$dir/REPAIR_linux.orpf" "$dir/REPAIR_wine.orpf"
  [ $made_dir -eq 0 ] || rmdir "$dir" 2>/dev/null || true
}
trap cleanup EXIT
# shellcheck source=bench/lib.sh
. "$root/bench/lib.sh"

"$build/tests/orpf-make-sample" "$sample" >/dev/null || exit 1
echo "windows_demo: sample $(stat -c %s "$sample") bytes ($(du -h "$sample" | cut -f1) on disk), $(nproc) cores" >&2

export WINEPREFIX="$root/build/windows/wineprefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
mkdir -p "$WINEPREFIX"
wineserver -p60
[ -f "$WINEPREFIX/system.reg" ] || wineboot --init >/dev/null 2>&1
windows_path() { local p="Z:$1"; echo "${p//\//\\}"; }

run wine_start wine "$exe" --version
run linux "$build/tool/orpf" repair -o "$dir/REPAIR_linux.orpf" "$sample"
run wine wine "$exe" repair -o "$(windows_path "$dir/REPAIR_wine.orpf")" "$(windows_path "$sample")"
for id in linux wine; do
  if [ "${RC[$id]}" -ne 0 ]; then
    echo "windows_demo: the $id repair failed (exit ${RC[$id]}):" >&2
    tr -d '\r' <"$LOGS/$id.err" | tail -5 >&2
    exit 1
  fi
done
agree="the repairs agree but for entry times and the system's own fields"
python3 "$root/bench/same_archive.py" --across-systems "$dir/REPAIR_linux.orpf" "$dir/REPAIR_wine.orpf" >&2 ||
  agree="THE REPAIRS DIFFER (see above)"

linux=$(median "${TIMES[linux]}")
wine=$(median "${TIMES[wine]}")
echo
echo "| Demo repair, $(stat -c %s "$sample") bytes | wall s | CPU s | peak MiB |"
echo "|---|---:|---:|---:|"
echo "| Linux, native | $linux | $(median "${CPUS[linux]}") | $(mib "${RSS[linux]}") |"
echo "| Windows build under Wine | $wine | $(median "${CPUS[wine]}") | $(mib "${RSS[wine]}") |"
echo
echo "Wine / native: $(awk -v a="$wine" -v b="$linux" 'BEGIN { printf "%.2f", a / b }');" \
  "a Wine start with a running server: $(median "${TIMES[wine_start]}") s; $agree."
