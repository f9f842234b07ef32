#!/usr/bin/env bash
# Times orpf repair --salvage on small hostile files made to make the scan
# for local headers slow, and writes a "## Hostile salvage" section at the end
# of bench/results.md (in place of the one there). Each must be salvaged in
# a few seconds: the scan's work on candidates that are not entries is
# bounded by a small multiple of the file's size.
#
#   stored-1m, stored-2m  back-to-back stored headers, each claiming all but
#                         the last byte of the rest of the file
#   inflate-bomb          2114 headers whose extra fields all lead to one
#                         1 MB deflate stream of 1 GiB of zeros, each with a
#                         data descriptor that never matches
#   long-names            headers of plausible fields with 65535-byte names
#                         that a control byte ends, one every 64 bytes (4 MB)
#   pk-ff                 16 MB of "PK\3\4" followed by four 0xFF bytes
#
# usage: bench/salvage_hostile.sh [--work DIR] [--build DIR] [--runs N]
# TIMEOUT bounds each run in seconds (default 600).
set -uo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BENCH=$ROOT/bench
WORK=$BENCH/work
BUILD=$ROOT/build/release
RUNS=1
while [ $# -gt 0 ]; do
  case $1 in
    --work) WORK=$2; shift ;;
    --build) BUILD=$2; shift ;;
    --runs) RUNS=$2; shift ;;
    -h|--help) sed -n '2,18p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "salvage_hostile.sh: unknown argument $1" >&2; exit 2 ;;
  esac
  shift
done
WORK=$(mkdir -p "$WORK" && cd "$WORK" && pwd)
ORPF=$BUILD/tool/orpf
[ -x "$ORPF" ] || cmake --build "$BUILD" -j2 --target orpf >/dev/null || exit 1
PYTHON=${PYTHON:-$( [ -x /usr/bin/python3 ] && echo /usr/bin/python3 || command -v python3 )}
H=$WORK/hostile
T=$WORK/hostile-scratch
LOGS=$WORK/hostile-logs
rm -rf "$T" "$LOGS"; mkdir -p "$H" "$T" "$LOGS"

"$PYTHON" - "$H" <<'EOF' || exit 1
import os, struct, sys, zlib
out = sys.argv[1]

def local(flag, method, crc, csize, usize, name, extra_len):
    return struct.pack('<IHHHIIIIHH', 0x04034b50, 20, flag, method, 0x5A8F6C21, crc, csize, usize,
                       len(name), extra_len) + name

def write(name, data):
    path = os.path.join(out, name)
    if not os.path.exists(path) or os.path.getsize(path) != len(data):
        with open(path, 'wb') as f:
            f.write(data)

# Stored headers of 31 bytes each (a one-byte name), back to back: each
# claims the rest of the file but one byte, so no record follows its data
# and the data is checked against its CRC-32.
for mb in (1, 2):
    count = (mb << 20) // 31
    total = count * 31
    parts = []
    for i in range(count):
        rest = max(total - (i * 31 + 31) - 1, 0)
        parts.append(local(0, 0, 0x12345678, rest, rest, b'a', 0))
    write('stored-%dm.zip' % mb, b''.join(parts))

# One raw deflate stream of 1 GiB of zeros after 2114 headers of 31 bytes,
# each with flag bit 3 and an extra field that reaches the stream.
if not os.path.exists(os.path.join(out, 'inflate-bomb.zip')):
    c = zlib.compressobj(9, zlib.DEFLATED, -15)
    chunk = bytes(1 << 24)
    stream = b''.join(c.compress(chunk) for _ in range(64)) + c.flush()
    count = 2114
    start = count * 31
    parts = [local(8, 8, 0, 0, 0, b'b', start - (i * 31 + 31)) for i in range(count)]
    write('inflate-bomb.zip', b''.join(parts) + stream)

# Plausible fixed fields and a name of 65535 bytes that a control byte ends
# 34 bytes in: every 64 bytes, 4 MB.
unit = local(0, 0, 0, 0, 0, b'', 0)[:26] + struct.pack('<HH', 0xFFFF, 0) + b'n' * 33 + b'\x01'
unit = unit.ljust(64, b'n')
write('long-names.zip', unit * ((4 << 20) // 64))

# "PK\3\4" and four 0xFF bytes, 16 MB.
write('pk-ff.zip', b'PK\x03\x04\xff\xff\xff\xff' * (2 << 20))
EOF

source "$BENCH/lib.sh"
IDS=(stored-1m stored-2m inflate-bomb long-names pk-ff)
for ((round = 1; round <= RUNS; round++)); do
  for id in "${IDS[@]}"; do
    cp "$H/$id.zip" "$T/$id.orpf"
    run "$id" timeout "${TIMEOUT:-600}" "$ORPF" repair --force --salvage "$T/$id.orpf"
    rm -f "$T/REPAIR_$id.orpf"
  done
done

declare -A MED MCPU
for id in "${IDS[@]}"; do MED[$id]=$(median "${TIMES[$id]:-}"); MCPU[$id]=$(median "${CPUS[$id]:-}"); done
summary() {  # the salvage's last line, or how it ended
  local line; line=$(tail -n 1 "$LOGS/$1.err" | cut -c1-80)
  [ "${RC[$1]}" -eq 124 ] && line="stopped after ${TIMEOUT:-600} s"
  echo "exit ${RC[$1]}: ${line:-no message}"
}
SLOW=0
{
  echo "## Hostile salvage"
  echo
  echo "Machine: $(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n 1), $(nproc) cores; $(date -u '+%Y-%m-%d %H:%M UTC'); orpf $(git -C "$ROOT" rev-parse --short HEAD 2>/dev/null)$(git -C "$ROOT" diff --quiet HEAD 2>/dev/null || echo '+changes'); load average $(cut -d' ' -f1-3 /proc/loadavg)."
  echo
  echo "\`orpf repair --salvage\` on files made to slow the scan for local headers (\`bench/salvage_hostile.sh\`); each must end in under 5 s."
  echo
  echo "| Input | Size MB | Runs | Median s | Median CPU s | Peak RSS MiB | Outcome |"
  echo "|---|---|---|---|---|---|---|"
  for id in "${IDS[@]}"; do
    echo "| $id | $(awk -v b="$(stat -c %s "$H/$id.zip")" 'BEGIN { printf "%.1f", b / 1e6 }') | $RUNS | ${MED[$id]:-n/a} | ${MCPU[$id]:-n/a} | $(mib "${RSS[$id]:-0}") | $(summary "$id") |"
    awk -v s="${MED[$id]:-999}" 'BEGIN { exit !(s >= 5) }' && SLOW=1
  done
} > "$T/section.md"
put_section "Hostile salvage" "$T/section.md" "$BENCH/results.md"
cat "$T/section.md"
[ $SLOW -eq 0 ]
