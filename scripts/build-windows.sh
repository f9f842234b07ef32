#!/usr/bin/env bash
# Cross-builds for 64-bit Windows into build/windows and runs what it built
# under Wine:
#   bash scripts/build-windows.sh
# Installs what it needs and builds the Windows libraries of bzip2, liblzma
# and Zstandard first (scripts/windows-deps.sh, cached); then the command
# orpf.exe and the smoke tests of tests/windows/, run here under Wine.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
dir=build/windows
start=$(date +%s.%N)
elapsed() { awk -v now="$(date +%s.%N)" -v then="$1" 'BEGIN { printf "%.1f", now - then }'; }

bash scripts/windows-deps.sh

echo "build-windows: configuring $dir" >&2
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DORPF_LIBRARY_ONLY=OFF \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-mingw-w64.cmake" >/dev/null
# Two compilers at most, niced: the machines are shared.
built=$(date +%s.%N)
nice cmake --build "$dir" -j2 >&2
smoke=$dir/tests/windows/archive_smoke.exe
echo "build-windows: built in $(elapsed "$built") s:"
for f in "$dir"/tool/orpf.exe "$smoke"; do
  printf '  %-50s %9d bytes\n' "$f" "$(stat -c %s "$f")"
done
for missing in "$dir"/tests/windows/missing_platform_*.txt; do
  if [ -s "$missing" ]; then
    echo "build-windows: $(wc -l <"$missing") functions of platform/ have no Windows form yet (list in $missing)"
  fi
done

# One wine server for the run, in a prefix of this build's own; it stays a
# minute after the last program, for a run that follows. Wine's .NET and
# browser engines are never installed: no program here needs them, and
# their installers would ask for them at the first start.
# The server starts first, so that making the prefix uses it too; one that
# already runs for the prefix (status 2) is used as it is.
export WINEPREFIX="$root/$dir/wineprefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
mkdir -p "$WINEPREFIX"
wineserver -p60 || [ $? -eq 2 ]
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  made=$(date +%s.%N)
  wineboot --init >/dev/null 2>&1
  echo "build-windows: Wine prefix $WINEPREFIX made in $(elapsed "$made") s"
fi
ran=$(date +%s.%N)
status=0
# Wine's console writes CRLF line ends.
wine "$smoke" | tr -d '\r' || status=$?
echo "build-windows: smoke test ran under Wine in $(elapsed "$ran") s"

echo "build-windows: not built yet: OrvaneRepairProjectFile.exe and the installer"
echo "build-windows: done in $(elapsed "$start") s"
exit "$status"
