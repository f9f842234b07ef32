#!/usr/bin/env bash
# The Windows window program driven under Wine, as a user would:
#   bash tests/windows/window_test.sh [BUILD_DIR]   (default build/windows)
# On an X server of its own (Xvfb) and in Wine's virtual desktop, it types
# the path of a small project file into the edit box, presses "Repair",
# waits for the end message and checks its text (the output named, the
# offer to delete an unfinished copy of an earlier attempt, taken) and the
# bar's, then checks the repaired file with Python's zipfile against the
# input; then a damaged one, whose message names the damaged entry and
# offers to recover the intact entries (no crash dialog), taken; then a
# long repair stopped by "Cancel", whose message names what was kept. The
# screen with the end message is kept as BUILD_DIR/window.png
# (BUILD_DIR/window-start.png: the form as it first shows;
# window-damage.png, window-stopped.png: those messages). Installs what it uses (Xvfb, xdotool,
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
# An unfinished copy that an earlier attempt left: named in the end message,
# with the offer to delete it.
echo "unfinished" >"$output.partial"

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
wine_output="Z:${output//\//\\}"
grep -qF "The repaired file is \"$wine_output\"." <<<"$message" || fail "the end message does not name the output"
grep -qF "An unfinished copy from an earlier attempt is still there: \"$wine_output.partial\". Delete it?" <<<"$message" ||
  fail "the end message does not offer to delete the earlier unfinished copy"
for text in Delete Keep "Show details"; do
  grep -qx "$text" <<<"$message" || fail "the end message has no button '$text'"
done
if grep -qF '..' <<<"$message"; then fail "the end message has a doubled full stop"; fi
# The bar says which entry: the last of the four, once done.
form_texts=$(wine "$texts" orpf 'Orvane3.0 Project Repair' | tr -d '\r') || fail "the form could not be read"
grep -qx 'Entry 4 of 4' <<<"$form_texts" || fail "the bar does not say 'Entry 4 of 4': $form_texts"
xdotool windowfocus --sync "$box" 2>/dev/null || true
xdotool key Return  # its default: Delete
wait_for 30 test ! -e "$output.partial" || fail "the earlier unfinished copy was not deleted"

python3 - "$sample" "$output" <<'EOF' || fail "the repaired file is not the input's entries"
import sys, zipfile
with zipfile.ZipFile(sys.argv[1]) as a, zipfile.ZipFile(sys.argv[2]) as b:
    assert b.testzip() is None, "a damaged entry in the output"
    assert a.namelist() == b.namelist(), (a.namelist(), b.namelist())
    for name in a.namelist():
        assert a.read(name) == b.read(name), name
print("window_test: the repaired file holds every entry, byte for byte:", len(b.namelist()), "entries")
EOF

# A damaged project file: the repair fails on it, and the window's own
# message (no crash dialog) names the damaged entry and offers to recover
# the intact entries; the recovery keeps the one intact entry of two, and
# its end message names the entry lost.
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
# wine_name PATH: PATH as Windows names it (Wine's Z: is the Linux root).
wine_name() { printf 'Z:%s' "${1//\//\\}"; }
# type_path PATH: Edit1 again (clicked at its designed place; the form is at
# the desktop's top left), its text replaced by PATH.
type_path() {
  xdotool mousemove --window "${desktop:-$form}" 200 37 click 1
  xdotool key End shift+Home
  xdotool type --delay 20 "$(wine_name "$1")"
  sleep 1
}
wait_for 30 bash -c '! xdotool search --name "^OrvaneRepairProjectFile$" >/dev/null 2>&1' || fail "the end message did not close"
type_path "$damaged"
xdotool key Tab Tab space
wait_for 120 box_saying 'is damaged: entry "broken.txt"' || fail "no message saying which entry is damaged: $message"
import -window "${desktop:-root}" "$dir/window-damage.png"
echo "window_test: the damage message says:"
printf '%s\n' "$message" | sed 's/^/  /'
if grep -qF "An error occurred in the application." <<<"$message"; then fail "damage went to the crash reporter"; fi
grep -qF "Recover the entries that are intact into \"$(wine_name "$work/REPAIR_damaged.orpf")\"? Damaged entries are left out." <<<"$message" ||
  fail "the message does not offer to recover into the output"
for text in Recover Cancel "Show details"; do
  grep -qx "$text" <<<"$message" || fail "the damage message has no button '$text'"
done
answer  # its default: Recover
wait_for 120 box_saying "Recovered 1 of 2 entries of" || fail "no end message after the recovery"
echo "window_test: the recovery's end message says:"
printf '%s\n' "$message" | sed 's/^/  /'
grep -qF '1 entry is lost, being damaged: "broken.txt".' <<<"$message" || fail "the end message does not name the entry lost"
grep -qF "into \"$(wine_name "$work/REPAIR_damaged.orpf")\"." <<<"$message" || fail "the end message does not name the output"
answer
python3 - "$work/REPAIR_damaged.orpf" <<'EOF' || fail "the salvage's output is not the intact entry"
import sys, zipfile
with zipfile.ZipFile(sys.argv[1]) as z:
    assert z.testzip() is None, "a damaged entry in the output"
    assert z.namelist() == ["intact.txt"], z.namelist()
    assert z.read("intact.txt") == b"world " * 1000
print("window_test: the salvage kept the intact entry and left the damaged one out")
EOF

# A long repair, stopped by "Cancel" (the Repair button while it runs) once
# the bar says the third entry is being copied: the message names the
# entries kept and where, and the earlier output stays as it was.
long="$work/long.orpf"
python3 - "$long" <<'EOF'
import sys, zipfile
with zipfile.ZipFile(sys.argv[1], "w", zipfile.ZIP_DEFLATED, compresslevel=1) as z:
    for i in range(8):
        z.writestr("part%d.bin" % i, bytes(256 << 20))
EOF
echo "an earlier output" >"$work/REPAIR_long.orpf"
wait_for 30 bash -c '! xdotool search --name "^OrvaneRepairProjectFile$" >/dev/null 2>&1' || fail "the end message did not close"
type_path "$long"
xdotool key Tab Tab space
form_says() {
  form_texts=$(wine "$texts" orpf 'Orvane3.0 Project Repair' 2>/dev/null | tr -d '\r') && grep -qE -- "$1" <<<"$form_texts"
}
wait_for 120 form_says '^Cancel$' || fail "the Repair button does not read Cancel while the repair runs: $form_texts"
wait_for 300 form_says '^Entry [3-8] of 8$' || fail "the bar never said the third entry: $form_texts"
xdotool key space  # the focus is still on the button
wait_for 120 box_saying "was stopped." || fail "no message after Cancel"
import -window "${desktop:-root}" "$dir/window-stopped.png"
echo "window_test: the stop message says:"
printf '%s\n' "$message" | sed 's/^/  /'
kept=$(grep -oE 'The [0-9]+ entries copied so far are kept in' <<<"$message" | grep -oE '[0-9]+') ||
  fail "the stop message does not say what was kept"
grep -qF ".partial\", and \"$(wine_name "$work/REPAIR_long.orpf")\" was not written." <<<"$message" ||
  fail "the stop message does not say the output was not written"
answer
python3 - "$work/REPAIR_long.orpf.partial" "$kept" <<'EOF' || fail "the kept entries are not as the message says"
import sys, zipfile
with zipfile.ZipFile(sys.argv[1]) as z:
    assert len(z.namelist()) == int(sys.argv[2]), (z.namelist(), sys.argv[2])
    assert z.namelist() == ["part%d.bin" % i for i in range(len(z.namelist()))], z.namelist()
print("window_test: Cancel kept", sys.argv[2], "entries in REPAIR_long.orpf.partial")
EOF
[ "$(cat "$work/REPAIR_long.orpf")" = "an earlier output" ] || fail "the earlier output was changed"
form_says '^Repair$' || fail "the button does not read Repair again: $form_texts"

# Closing the window ends the program.
xdotool windowactivate --sync "$form" 2>/dev/null || true
xdotool key alt+F4
wait_for 30 bash -c '! xdotool search --name "^Orvane3\.0 Project Repair$" >/dev/null 2>&1' || fail "the window did not close"
echo "window_test: passed; screenshot $shot"
