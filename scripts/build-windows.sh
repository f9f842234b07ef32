#!/usr/bin/env bash
# Cross-builds for 64-bit Windows into build/windows and runs what it built
# under Wine:
#   bash scripts/build-windows.sh
# Installs what it needs and builds the Windows libraries of bzip2, liblzma
# and Zstandard first (scripts/windows-deps.sh, cached); then the command
# orpf.exe, the window and the smoke tests of tests/windows/, run here under
# Wine; and writes into build/windows the two programs, the installer
# orpf-setup-<version>.exe and the portable orpf-<version>-windows-x64.zip
# (scripts/package-windows.sh).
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
# The Windows file layer on real files in Wine's temporary folder.
ran=$(date +%s.%N)
wine "$dir/tests/windows/platform_smoke.exe" | tr -d '\r' || status=$?
echo "build-windows: platform test ran under Wine in $(elapsed "$ran") s"
# Extraction's destination, the stop handlers and the console.
ran=$(date +%s.%N)
wine "$dir/tests/windows/console_smoke.exe" | tr -d '\r' || status=$?
echo "build-windows: console test ran under Wine in $(elapsed "$ran") s"

# The two programs, the installer and the portable zip; a program that was
# not built fails the run, by name.
packaged=$(date +%s.%N)
bash scripts/package-windows.sh "$dir" || status=1
echo "build-windows: packaged in $(elapsed "$packaged") s"
echo "build-windows: done in $(elapsed "$start") s"
exit "$status"
