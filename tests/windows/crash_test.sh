#!/usr/bin/env bash
# Runs the crash reporter's smoke test under Wine: the reports (no display
# needed), then the dialog under Xvfb, driven by the test itself, with and
# without sending (the second without Wine's MAPI, so that the mailto: link
# is taken). A picture of the dialog with its report shown is kept in
# BUILD/tests/windows/crash_dialog.png when ImageMagick's import is there.
#   bash tests/windows/crash_test.sh [BUILD]   (default build/windows)
# Uses the Wine prefix BUILD/wineprefix and its server.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build=$(cd "${1:-$root/build/windows}" && pwd)
smoke=$build/tests/windows/crash_smoke.exe
export WINEPREFIX="$build/wineprefix" WINEDEBUG=-all
overrides="mscoree,mshtml="
export WINEDLLOVERRIDES=$overrides
mkdir -p "$WINEPREFIX"
wineserver -p60 || [ $? -eq 2 ]
[ -f "$WINEPREFIX/system.reg" ] || wineboot --init >/dev/null 2>&1
status=0
wine "$smoke" 2>/dev/null | tr -d '\r' || status=$?

if ! command -v Xvfb >/dev/null; then
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq xvfb >/dev/null
fi
# A display of its own; the wine server is restarted so that it uses it.
display=:$((90 + RANDOM % 100))
Xvfb "$display" -screen 0 1024x768x24 -nolisten tcp >/dev/null 2>&1 &
xvfb=$!
trap 'wineserver -k 2>/dev/null || true; kill "$xvfb" 2>/dev/null || true' EXIT
wineserver -k 2>/dev/null || true
export DISPLAY=$display
wineserver -p60
sleep 1
if command -v import >/dev/null; then
  # The test holds the dialog open, its report shown, while the picture is taken.
  ORPF_CRASH_SMOKE_SHOT_PAUSE=8000 wine "$smoke" --dialog 2>/dev/null | tr -d '\r' >"$build/crash_dialog.out" &
  run=$!
  for _ in $(seq 60); do
    sleep 0.5
    if grep -q . "$build/crash_dialog.out" 2>/dev/null; then break; fi
    if xwininfo -root -tree 2>/dev/null | grep -q '"crash_smoke"'; then
      sleep 2
      import -window root "$build/tests/windows/crash_dialog.png" || true
      break
    fi
  done
  wait "$run" || status=$?
  cat "$build/crash_dialog.out"
else
  wine "$smoke" --dialog 2>/dev/null | tr -d '\r' || status=$?
fi
WINEDLLOVERRIDES="$overrides;mapi32=d" wine "$smoke" --dialog-send 2>/dev/null | tr -d '\r' || status=$?
WINEDLLOVERRIDES="$overrides" wine "$smoke" --dialog-job-close 2>/dev/null | tr -d '\r' || status=$?
exit "$status"
