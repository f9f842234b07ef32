#!/usr/bin/env bash
# The Windows window program driven under Wine, as a user would:
#   bash tests/windows/window_test.sh [BUILD_DIR]   (default build/windows)
# On an X server of its own (Xvfb) and in Wine's virtual desktop, it types
# the path of a small project file into the edit box, presses "Repair",
# waits for the end message and checks its text, then checks the repaired
# file with Python's zipfile against the input; then a damaged one, whose
# failed repair is followed by the offer to recover its intact entries,
# taken. The screen with the end
# message is kept as BUILD_DIR/window.png (BUILD_DIR/window-start.png: the
# form as it first shows). Installs what it uses (Xvfb, xdotool,
# ImageMagick's import). Every wait has a limit; Xvfb, the program and a
# wine server this test started are ended on the way out.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
dir="$(cd "${1:-$root/build/windows}" && pwd)"
exe="$dir/tool/gui/win32/OrvaneRepairProjectFile.exe"
texts="$dir/tests/windows/window_text.exe"
shot="$dir/window.png"
work="$dir/window-test"
for f in "$exe" "$texts"; do
  [ -f "$f" ] || { echo "window_test: $f is missing (build the targets OrvaneRepairProjectFile and window_text)" >&2; exit 1; }
done

need=()
for tool in Xvfb:xvfb xdotool:xdotool import:imagemagick; do
  command -v "${tool%%:*}" >/dev/null || need+=("${tool#*:}")
done
if [ ${#need[@]} -gt 0 ]; then
  DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${need[@]}" >/dev/null
fi

export WINEPREFIX="${WINEPREFIX:-$dir/wineprefix}" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
rm -rf "$work"
mkdir -p "$work" "$WINEPREFIX"

xvfb_pid="" wine_pid="" own_server=0
finish() {
  local status=$? pids
  # The program first: the desktop's process by the id it was started
  # with, then the program's own, which outlives it when the test fails
  # midway (by the program's path); then the wine server if this test
  # started it, then the X server.
  if [ -n "$wine_pid" ]; then kill "$wine_pid" 2>/dev/null || true; fi
  pids=$(pgrep -f -- "$exe" || true)
  if [ -n "$pids" ]; then
    # shellcheck disable=SC2086  # one id a word
    kill $pids 2>/dev/null || true
  fi
  if [ "$own_server" = 1 ]; then wineserver -k 2>/dev/null || true; fi
  if [ -n "$xvfb_pid" ]; then kill "$xvfb_pid" 2>/dev/null || true; fi
  # Bounded: a process that ignores the request is killed after 10 s.
  for pid in $wine_pid $xvfb_pid; do
    for ((i = 0; i < 10; i++)); do kill -0 "$pid" 2>/dev/null || break; sleep 1; done
    kill -9 "$pid" 2>/dev/null || true
  done
  exit "$status"
}
trap finish EXIT
fail() { echo "window_test: FAIL: $*" >&2; exit 1; }

# wait_for SECONDS COMMAND...: runs COMMAND once a second until it succeeds.
wait_for() {
  local limit=$1
  shift
  for ((i = 0; i < limit; i++)); do
    "$@" && return 0
    sleep 1
  done
  return 1
}

# The project file: deflated and stored entries, one of them over a
# megabyte so that the bar has something to follow; a name with a space.
sample="$work/sample project.orpf"
python3 - "$sample" <<'EOF'
import os, random, sys, zipfile
random.seed(7)
with zipfile.ZipFile(sys.argv[1], "w") as z:
    z.writestr("project.xml", "<project name='sample'>" + "<layer/>" * 2000 + "</project>", zipfile.ZIP_DEFLATED)
    z.writestr("media/noise.bin", bytes(random.getrandbits(8) for _ in range(300000)), zipfile.ZIP_STORED)
    z.writestr("media/tiles.raw", bytes(range(256)) * 6000, zipfile.ZIP_DEFLATED)
    z.writestr("empty/", b"")
EOF
output="$work/REPAIR_sample project.orpf"

# An X server on a free display (Xvfb picks it and writes its number).
Xvfb -displayfd 7 -screen 0 1024x768x24 -nolisten tcp 7>"$work/display" 2>"$work/xvfb.log" &
xvfb_pid=$!
wait_for 30 test -s "$work/display" || fail "Xvfb did not start (see $work/xvfb.log)"
DISPLAY=":$(cat "$work/display")"
export DISPLAY

# One wine server for the test: the one already running for this prefix
# (status 2), or one of its own, ended on the way out.
if wineserver -p60; then own_server=1; elif [ $? -ne 2 ]; then fail "wineserver did not start"; fi
[ -f "$WINEPREFIX/system.reg" ] || wineboot --init >/dev/null 2>&1

wine explorer /desktop=orpf,800x500 "$exe" >"$work/wine.log" 2>&1 &
wine_pid=$!
find_window() { xdotool search --name "$1" 2>/dev/null | head -1; }
form=""
has_form() { form=$(find_window '^Orvane3\.0 Project Repair$'); [ -n "$form" ]; }
wait_for 180 has_form || fail "the window did not show within 180 s"
desktop=$(find_window '^orpf - Wine desktop$')
sleep 2  # its first paint
import -window "${desktop:-root}" "$dir/window-start.png"

# The form starts with the focus in the edit box: type the path as Windows
# names it (Wine's Z: is the Linux root), then Tab, Tab to "Repair".
wine_path="Z:${sample//\//\\}"
xdotool windowactivate --sync "$form" 2>/dev/null || xdotool windowfocus --sync "$form"
xdotool type --delay 20 "$wine_path"
sleep 1
xdotool key Tab Tab space

box=""
# The box, or the program gone (a crash ends it).
has_box() { box=$(find_window '^OrvaneRepairProjectFile$'); [ -n "$box" ] || [ -z "$(find_window '^Orvane3\.0 Project Repair$')" ]; }
wait_for 300 has_box || { import -window "${desktop:-root}" "$shot" || true; fail "no end message within 300 s (screen: $shot)"; }
[ -n "$box" ] || fail "the program ended before its end message ($(tr -d '\r' <"$work/wine.log" | tail -1))"
sleep 1
import -window "${desktop:-root}" "$shot"

# The box's title and texts, read on the program's desktop by a small
# Windows program of the tests (window_text.exe).
message=$(wine "$texts" orpf OrvaneRepairProjectFile | tr -d '\r') || fail "the end message box could not be read"
echo "window_test: the end message box says:"
printf '%s\n' "$message" | sed 's/^/  /'
grep -qx 'Orvane Project File Repaired' <<<"$message" || fail "the end message is not 'Orvane Project File Repaired'"
xdotool windowfocus --sync "$box" 2>/dev/null || true
xdotool key Return

python3 - "$sample" "$output" <<'EOF' || fail "the repaired file is not the input's entries"
import sys, zipfile
with zipfile.ZipFile(sys.argv[1]) as a, zipfile.ZipFile(sys.argv[2]) as b:
    assert b.testzip() is None, "a damaged entry in the output"
    assert a.namelist() == b.namelist(), (a.namelist(), b.namelist())
    for name in a.namelist():
        assert a.read(name) == b.read(name), name
print("window_test: the repaired file holds every entry, byte for byte:", len(b.namelist()), "entries")
EOF

# A damaged project file: the repair fails on it (the crash reporter says
# why), the window offers to recover the intact entries, and the salvage
# keeps the one intact entry of two.
damaged="$work/damaged.orpf"
python3 - "$damaged" <<'EOF'
import sys, zipfile
with zipfile.ZipFile(sys.argv[1], "w") as z:
    z.writestr("broken.txt", "hello " * 1000, zipfile.ZIP_DEFLATED)
    z.writestr("intact.txt", "world " * 1000, zipfile.ZIP_DEFLATED)
data = bytearray(open(sys.argv[1], "rb").read())
data[30 + len("broken.txt") + 5] ^= 0xFF  # inside the first entry's deflated bytes
open(sys.argv[1], "wb").write(data)
EOF
# box_saying TEXT: a box of the program's title that says TEXT is shown.
box_saying() {
  message=$(wine "$texts" orpf OrvaneRepairProjectFile 2>/dev/null | tr -d '\r') && grep -qF -- "$1" <<<"$message"
}
# answer: presses the default button of the box shown.
answer() {
  box=$(find_window '^OrvaneRepairProjectFile$')
  xdotool windowfocus --sync "$box" 2>/dev/null || true
  xdotool key Return
}
wait_for 30 bash -c '! xdotool search --name "^OrvaneRepairProjectFile$" >/dev/null 2>&1' || fail "the end message did not close"
# Edit1 again (clicked at its designed place; the form is at the desktop's
# top left), its text replaced by the damaged file's path.
xdotool mousemove --window "${desktop:-$form}" 200 37 click 1
xdotool key End shift+Home
xdotool type --delay 20 "Z:${damaged//\//\\}"
sleep 1
xdotool key Tab Tab space
wait_for 120 box_saying "An error occurred in the application." || fail "the crash reporter did not say why the repair failed"
import -window "${desktop:-root}" "$dir/window-damage.png"
echo "window_test: the crash reporter says:"
printf '%s\n' "$message" | sed 's/^/  /'
answer  # its default: go on with the program
wait_for 60 box_saying "is damaged. Recover the entries that are intact into" || fail "no salvage was offered"
grep -qF 'REPAIR_damaged.orpf' <<<"$message" || fail "the offer does not name the output"
answer  # Yes
wait_for 120 box_saying "The entries recovered are in" || fail "no end message after the salvage"
echo "window_test: the salvage's end message says:"
printf '%s\n' "$message" | sed 's/^/  /'
grep -qF 'Recovered 1 of 2 entries; 1 lost.' <<<"$message" || fail "the salvage's summary is not 1 of 2 recovered"
answer
python3 - "$work/REPAIR_damaged.orpf" <<'EOF' || fail "the salvage's output is not the intact entry"
import sys, zipfile
with zipfile.ZipFile(sys.argv[1]) as z:
    assert z.testzip() is None, "a damaged entry in the output"
    assert z.namelist() == ["intact.txt"], z.namelist()
    assert z.read("intact.txt") == b"world " * 1000
print("window_test: the salvage kept the intact entry and left the damaged one out")
EOF

# Closing the window ends the program.
xdotool windowactivate --sync "$form" 2>/dev/null || true
xdotool key alt+F4
wait_for 30 bash -c '! xdotool search --name "^Orvane3\.0 Project Repair$" >/dev/null 2>&1' || fail "the window did not close"
echo "window_test: passed; screenshot $shot"
