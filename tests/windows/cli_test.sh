#!/usr/bin/env bash
# The Windows command line end to end under Wine, on the sample damaged
# project file of 4.5 GiB (sparse), every output checked here on the Linux
# side with Python:
#   tests/windows/cli_test.sh [--native]
# - repair: exit 0; the output passes zipfile's testzip, has the entries of
#   the Linux build's repair in the same order, made by MS-DOS (the host of
#   Windows programs), and equals it byte for byte but for the entry times
#   and each central record's made-by host and external attributes
#   (bench/same_archive.py);
# - test of that output: exit 0, the same lines as the Linux build's;
# - list --json: the same bytes as the Linux build's listing of the same
#   file (no CR: JSON Lines written to a file or a pipe);
# - extract of a small archive holding "Grüße/日本.txt": that file under
#   the destination with its bytes;
# - repair --in-place: the Linux build's bytes, and --undo the original's;
# - help: "/?" prints it, and repair's help says how a stop ends on Windows;
# - Ctrl-C during a repair: the program stops, and leaves nothing but the
#   entries copied so far as a valid <output>.partial.
# Needs build/windows/tool/orpf.exe, and build/release (the Linux orpf and
# orpf-make-sample; built here when missing). --native runs the Linux orpf in
# place of orpf.exe: the check of this script itself, with no Wine.
# Wine: WINEPREFIX and its server as the caller set them (scripts/test-windows.sh),
# else this build's prefix. One line per case; exit status 1 if one failed.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
win_build="${ORPF_WINDOWS_BUILD:-$root/build/windows}"
linux_build="${ORPF_LINUX_BUILD:-$root/build/release}"
native=0
[ "${1:-}" = --native ] && native=1

linux_orpf="$linux_build/tool/orpf"
if [ ! -x "$linux_orpf" ] || [ ! -x "$linux_build/tests/orpf-make-sample" ]; then
  ORPF_BUILD_TARGET="orpf orpf-make-sample" bash "$root/scripts/build.sh" "$linux_build" >&2
fi
# The host that the output's entries name as their maker: Unix (3), MS-DOS (0).
host=0
if [ "$native" = 1 ]; then
  host=3
  orpf=("$linux_orpf")
else
  exe="$win_build/tool/orpf.exe"
  [ -f "$exe" ] || { echo "cli_test: no $exe (bash scripts/build-windows.sh)" >&2; exit 1; }
  export WINEPREFIX="${WINEPREFIX:-$win_build/wineprefix}" WINEDEBUG="${WINEDEBUG:--all}" \
    WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=}"
  # Wine spells Windows names in the Unix locale's character set: in the C
  # locale a name such as "Grüße" cannot be made at all.
  export LC_ALL=C.UTF-8
  orpf=(wine "$exe")
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/orpf-cli-test.XXXXXX")
cleanup() { rm -rf "$work"; }
trap cleanup EXIT
cd "$work"
failed=0
passed=0
ok() { echo "ok   $1"; passed=$((passed + 1)); }
fail() { echo "FAIL $1: $2"; failed=$((failed + 1)); }
seconds() { awk -v now="$(date +%s.%N)" -v then="$1" 'BEGIN { printf "%.1f", now - then }'; }

"$linux_build/tests/orpf-make-sample" sample.orpf
started=$(date +%s.%N)
"$linux_orpf" repair -o linux.orpf sample.orpf >linux-repair.out 2>&1
echo "cli_test: the Linux build's repair: $(seconds "$started") s"

# repair
started=$(date +%s.%N)
status=0
"${orpf[@]}" repair -o repaired.orpf sample.orpf >repair.out 2>repair.err || status=$?
echo "cli_test: the repair under test: $(seconds "$started") s"
if [ "$status" -ne 0 ]; then
  fail repair "exit status $status: $(tr -d '\r' <repair.err | tail -n 3)"
elif why=$(python3 - repaired.orpf linux.orpf "$root/bench" "$host" 2>&1 <<'EOF'
import struct, sys, zipfile
out, ref, bench, host = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
with zipfile.ZipFile(out) as z:
    bad = z.testzip()
    if bad is not None:
        sys.exit(f"zipfile's testzip: {bad} is damaged")
    names = z.namelist()
    hosts = {i.create_system for i in z.infolist()}
with zipfile.ZipFile(ref) as z:
    if names != z.namelist():
        sys.exit(f"entries {names[:5]}... are not the Linux build's {z.namelist()[:5]}...")
if hosts != {host}:
    sys.exit(f"made by hosts {hosts}, not {host}")
# Besides the entry times, the system's own fields of each central record
# differ between the builds: "version made by" (its host) and the external
# attributes (Unix modes on Linux, MS-DOS attributes on Windows).
sys.path.insert(0, bench)
import same_archive
problem = same_archive.first_difference(ref, out, across_systems=True)
if problem:
    sys.exit(problem)
EOF
); then
  ok "repair: valid, the Linux build's entries and bytes but for entry times and the system's fields"
else
  fail repair "$why"
fi

# test
status=0
"${orpf[@]}" test repaired.orpf >test.out 2>&1 || status=$?
"$linux_orpf" test repaired.orpf >linux-test.out 2>&1 || true
if [ "$status" -ne 0 ]; then
  fail test "exit status $status: $(tr -d '\r' <test.out | tail -n 3)"
elif ! cmp -s <(tr -d '\r' <test.out) linux-test.out; then
  fail test "output differs from the Linux build's: $(diff <(tr -d '\r' <test.out) linux-test.out | head -n 4)"
else
  ok "test of the repair: exit 0, the Linux build's lines"
fi

# list --json
status=0
"${orpf[@]}" list --json repaired.orpf >list.json 2>list.err || status=$?
"$linux_orpf" list --json repaired.orpf >linux-list.json 2>&1 || true
if [ "$status" -ne 0 ]; then
  fail "list --json" "exit status $status: $(tr -d '\r' <list.err | tail -n 3)"
elif why=$(python3 - list.json linux-list.json 2>&1 <<'EOF'
import json, sys
got, want = open(sys.argv[1], "rb").read(), open(sys.argv[2], "rb").read()
if b"\r" in got:
    sys.exit("CR in the JSON Lines written to a file")
lines = [json.loads(l) for l in got.decode("utf-8").splitlines()]
if got != want:
    sys.exit(f"{len(lines)} records, not the Linux build's bytes ({len(want.splitlines())} records)")
EOF
); then
  ok "list --json: the Linux build's records, byte for byte"
else
  fail "list --json" "$why"
fi

# extract of a Unicode name
python3 - unicode.zip <<'EOF'
import sys, zipfile
with zipfile.ZipFile(sys.argv[1], "w", zipfile.ZIP_DEFLATED) as z:
    z.writestr("Grüße/", b"")
    z.writestr("Grüße/日本.txt", "こんにちは, Grüße\n".encode("utf-8") * 50)
EOF
status=0
"${orpf[@]}" extract unicode.zip extracted >extract.out 2>&1 || status=$?
if [ "$status" -ne 0 ]; then
  fail "extract, Unicode name" "exit status $status: $(tr -d '\r' <extract.out | tail -n 3)"
elif why=$(python3 - unicode.zip extracted 2>&1 <<'EOF'
import os, sys, zipfile
with zipfile.ZipFile(sys.argv[1]) as z:
    want = z.read("Grüße/日本.txt")
made = sorted(os.path.relpath(os.path.join(d, f), sys.argv[2]) for d, _, fs in os.walk(sys.argv[2]) for f in fs)
if made != ["Grüße/日本.txt"]:
    sys.exit(f"files made: {made}")
if open(os.path.join(sys.argv[2], "Grüße", "日本.txt"), "rb").read() != want:
    sys.exit("Grüße/日本.txt does not hold the entry's bytes")
EOF
); then
  ok "extract: Grüße/日本.txt with its bytes"
else
  fail "extract, Unicode name" "$why"
fi

# repair --in-place: the Windows build appends the same bytes as the Linux
# build, and its undo gives the original back.
cp --sparse=always sample.orpf in-place-linux.orpf
cp --sparse=always sample.orpf in-place.orpf
original=$(sha256sum <sample.orpf)
status=0
"$linux_orpf" repair --in-place in-place-linux.orpf >/dev/null 2>&1 || true
"${orpf[@]}" repair --in-place in-place.orpf >in-place.out 2>&1 || status=$?
if [ "$status" -ne 0 ]; then
  fail "repair --in-place" "exit status $status: $(tr -d '\r' <in-place.out | tail -n 3)"
elif ! cmp -s in-place.orpf in-place-linux.orpf; then
  fail "repair --in-place" "the file differs from the Linux build's: $(cmp in-place.orpf in-place-linux.orpf | head -n 1)"
elif ! "${orpf[@]}" repair --undo in-place.orpf >in-place.out 2>&1; then
  fail "repair --undo" "$(tr -d '\r' <in-place.out | tail -n 3)"
elif [ "$(sha256sum <in-place.orpf)" != "$original" ]; then
  fail "repair --undo" "the file is not the original again"
else
  ok "repair --in-place: the Linux build's bytes; --undo gives the original back"
fi
rm -f in-place.orpf in-place-linux.orpf

# Help as Windows users ask for it ("/?"), in their words: how a stop ends
# there is Ctrl-C, Ctrl-Break or the console closed, with Windows' exit code.
if [ "$native" = 1 ]; then
  help_args=(--help) stop_words=SIGTERM
else
  help_args=("/?") stop_words=0xC000013A
fi
status=0
"${orpf[@]}" "${help_args[@]}" >help.out 2>&1 || status=$?
"${orpf[@]}" repair --help >repair-help.out 2>&1 || true
if [ "$status" -ne 0 ] || ! grep -q "Usage" help.out; then
  fail "help" "${help_args[*]}: exit status $status: $(tr -d '\r' <help.out | head -n 2)"
elif ! grep -qF "$stop_words" repair-help.out || { [ "$native" = 0 ] && grep -qE "SIGTERM|SIGHUP" repair-help.out; }; then
  fail "help" "repair --help does not speak of stops as this system does: $(tr -d '\r' <repair-help.out | grep -i stop)"
else
  ok "help: ${help_args[*]} prints it; repair --help names how a stop ends here"
fi

# Ctrl-C during a repair. Under Wine, SIGINT to the program's process is
# turned into CTRL_C_EVENT for its console control handlers, as a Ctrl-C
# typed in its console would be.
mkdir stop
# With job control on, the shell does not start the program with SIGINT
# ignored, as it would a background command of a script.
set -m
"${orpf[@]}" repair -j1 -o stop/out.orpf sample.orpf >stop.out 2>&1 &
pid=$!
set +m
# Once the output being built holds some entries (it is the only file there;
# the large entries of zeros are deflated, it grows by a few MB).
for _ in $(seq 600); do
  size=$(find stop -type f -printf '%s\n' 2>/dev/null | sort -n | tail -n 1)
  [ "${size:-0}" -gt $((3 << 20)) ] && break
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.2
done
kill -INT "$pid" 2>/dev/null || true
status=0
wait "$pid" || status=$?
if [ "$status" -eq 0 ]; then
  fail "Ctrl-C" "the repair ran to its end (signalled at ${size:-0} bytes of output)"
elif why=$(python3 - stop linux.orpf 2>&1 <<'EOF'
import os, sys, zipfile
folder, ref = sys.argv[1], sys.argv[2]
left = sorted(os.listdir(folder))
if left != ["out.orpf.partial"]:
    sys.exit(f"left in the folder: {left}")
with zipfile.ZipFile(os.path.join(folder, left[0])) as z:
    names = z.namelist()
    bad = z.testzip()
if bad is not None:
    sys.exit(f"zipfile's testzip: {bad} is damaged")
with zipfile.ZipFile(ref) as z:
    all_names = z.namelist()
if not names or names != all_names[:len(names)] or len(names) == len(all_names):
    sys.exit(f"the partial holds {len(names)} of {len(all_names)} entries, not the first ones")
print(f"{len(names)} of {len(all_names)} entries")
EOF
); then
  ok "Ctrl-C: exit status $status, $why kept as a valid out.orpf.partial"
else
  fail "Ctrl-C" "exit status $status: $why; $(tr -d '\r' <stop.out | tail -n 2)"
fi

echo "cli_test: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
