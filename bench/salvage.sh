#!/usr/bin/env bash
# Times orpf repair --salvage on the benchmark's damaged copy with its
# directory removed (cut at the directory's start: no directory, no end
# record), against orpf repair of the same copy with its directory, a plain
# read of the file, and zip -FF on the cut file. Counts the entries each
# recovers, checks the outputs, and writes a "## Salvage" section at the end
# of bench/results.md (bench/results-quick.md with --quick), in place of the
# one there. bench/run.sh calls it last; it also runs alone on the corpus
# that run.sh made (or makes it).
#
# usage: bench/salvage.sh [--quick] [--runs N] [--work DIR] [--build DIR]
#   --runs N  runs of each orpf command and of the read (default 3); zip -FF runs once
# PYTHON names the interpreter for the checks (default /usr/bin/python3).
set -uo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BENCH=$ROOT/bench
QUICK=0
RUNS=3
WORK=$BENCH/work
BUILD=$ROOT/build/release

while [ $# -gt 0 ]; do
  case $1 in
    --quick) QUICK=1 ;;
    --runs) RUNS=$2; shift ;;
    --work) WORK=$2; shift ;;
    --build) BUILD=$2; shift ;;
    -h|--help) sed -n '2,13p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "salvage.sh: unknown argument $1" >&2; exit 2 ;;
  esac
  shift
done
WORK=$(mkdir -p "$WORK" && cd "$WORK" && pwd)
if [ $QUICK -eq 1 ]; then
  PROFILE=quick; RUNS=1; RESULTS=$BENCH/results-quick.md
else
  PROFILE=full; RESULTS=$BENCH/results.md
fi

if [ ! -f "$BUILD/CMakeCache.txt" ]; then
  bash "$ROOT/scripts/build.sh" "$BUILD" || exit 1
else
  cmake --build "$BUILD" -j2 --target orpf bench_make_corpus >/dev/null || exit 1
fi
BUILD_TYPE=$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$BUILD/CMakeCache.txt")
ORPF=$BUILD/tool/orpf
PYTHON=${PYTHON:-$( [ -x /usr/bin/python3 ] && echo /usr/bin/python3 || command -v python3 )}

quick_arg=(); [ $QUICK -eq 1 ] && quick_arg=(--quick)
"$BUILD/bench/bench_make_corpus" "${quick_arg[@]}" "$WORK" || exit 1
C=$WORK/$PROFILE
T=$WORK/salvage-scratch
LOGS=$WORK/salvage-logs
rm -rf "$T" "$LOGS"; mkdir -p "$T" "$LOGS"

# --- the cut copy ---------------------------------------------------------------
# The end record closes the file (no comment): the directory starts its
# size before it. The copy keeps the holes of the zero entries.
DAMAGED=$C/damaged.orpf
CUT=$C/nodir.orpf
DIR_START=$("$PYTHON" - "$DAMAGED" <<'EOF'
import os, struct, sys
with open(sys.argv[1], 'rb') as f:
    size = f.seek(0, os.SEEK_END)
    f.seek(size - 22)
    end = f.read(22)
assert end[:4] == b'PK\x05\x06' and end[20:22] == b'\0\0', 'no end record without comment at the end'
print(size - 22 - struct.unpack('<I', end[12:16])[0])
EOF
) || { echo "salvage.sh: cannot find the directory of $DAMAGED" >&2; exit 1; }
if [ ! -f "$CUT" ] || [ "$(stat -c %s "$CUT")" -ne "$DIR_START" ] || [ "$CUT" -ot "$DAMAGED" ]; then
  rm -f "$CUT"
  cp --sparse=always "$DAMAGED" "$CUT" && truncate -s "$DIR_START" "$CUT" || exit 1
fi
ENTRIES=$(wc -l < "$C/damaged.list")

# --- timing ------------------------------------------------------------------
source "$BENCH/lib.sh"
# check ID OUTPUT MODE: the first run's output must hold every entry of the
# damaged copy's list, the same CRC-32s and sizes (check_output.py).
check() {
  [ -n "${CHECKED[$1]:-}" ] && return
  CHECKED[$1]=1
  "$PYTHON" "$BENCH/check_output.py" "$C/$2" "$C/damaged.list" "$3" >>"$LOGS/check.err" 2>&1 ||
    echo "$1: $(tail -n 1 "$LOGS/check.err")" >>"$T/invalid"
}
declare -A CHECKED

LOAD_START=$(cut -d' ' -f1-3 /proc/loadavg)
START=$EPOCHREALTIME
IDS=(read repair salvage repair_keep salvage_keep salvage_j1)
# Rounds, as in run.sh: a change in the machine's load touches every command alike.
for ((round = 1; round <= RUNS; round++)); do
  run read dd if="$CUT" of=/dev/null bs=1M
  run repair "$ORPF" repair --force "$DAMAGED" && check repair REPAIR_damaged.orpf deflate
  run salvage "$ORPF" repair --force --salvage "$CUT" && check salvage REPAIR_nodir.orpf deflate
  run repair_keep "$ORPF" repair --force --keep-compressed "$DAMAGED" && check repair_keep REPAIR_damaged.orpf keep
  run salvage_keep "$ORPF" repair --force --keep-compressed --salvage "$CUT" && check salvage_keep REPAIR_nodir.orpf keep
  # One thread: the scan and the entries' work on the same thread, one after another.
  run salvage_j1 "$ORPF" repair --force -j1 --salvage "$CUT" && check salvage_j1 REPAIR_nodir.orpf deflate
  rm -f "$C"/REPAIR_damaged.orpf "$C"/REPAIR_nodir.orpf
done

# zip -FF once: its output holds the zero entries as written bytes.
ZIPFF_COUNT=n/a ZIPFF_TEST=n/a
if command -v zip >/dev/null; then
  # Without an end record it asks whether the archive is on one disk. A
  # question asked again (a missing split) would repeat without end on the
  # closed input: its output is cut, which ends it.
  run zipff sh -c 'echo y | timeout 1800 zip -FF "$0" --out "$1" 2>&1 | head -c 1000000' "$CUT" "$T/fixed.zip"
  if [ -f "$T/fixed.zip" ]; then
    ZIPFF_COUNT=$("$PYTHON" -c 'import sys, zipfile; print(len(zipfile.ZipFile(sys.argv[1]).infolist()))' "$T/fixed.zip" 2>>"$LOGS/zipff.check") || ZIPFF_COUNT="unreadable"
    ZIPFF_TEST=$("$PYTHON" -c '
import sys, zipfile
try:
    bad = zipfile.ZipFile(sys.argv[1]).testzip()
    print("passes" if bad is None else "fails (first bad entry: %s)" % bad)
except Exception as e:
    print("fails (%s: %s)" % (type(e).__name__, e))' "$T/fixed.zip" 2>>"$LOGS/zipff.check")
  fi
  rm -f "$T/fixed.zip"
fi
ELAPSED=$(awk -v a="$START" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.0f", b - a }')
LOAD_END=$(cut -d' ' -f1-3 /proc/loadavg)

# --- figures -----------------------------------------------------------------
recovered() {  # the salvage's own count, or the entries of a plain repair
  local line; line=$(grep '^Recovered ' "$LOGS/$1.err" | tail -n 1)
  if [ -n "$line" ]; then echo "${line#Recovered }" | sed -E 's/ of the / of /; s/ entr(y|ies)( found| the end record names)?;/,/'
  elif [ "${RC[$1]}" -eq 0 ]; then echo "$ENTRIES of $ENTRIES, 0 lost"
  else echo "failed: $(tail -n 1 "$LOGS/$1.err" | cut -c1-60)"; fi
}
declare -A MED MCPU
for id in "${IDS[@]}" zipff; do MED[$id]=$(median "${TIMES[$id]:-}"); MCPU[$id]=$(median "${CPUS[$id]:-}"); done
diff_s() { awk -v a="$1" -v b="$2" 'BEGIN { if (a != "" && b != "") printf "%+.2f", a - b; else printf "n/a" }'; }
row() {  # id what input command recovered
  echo "| $2 | $3 | \`$4\` | $(wc -w <<<"${TIMES[$1]:-}") | ${MED[$1]:-n/a} | ${MCPU[$1]:-n/a} | $5 | $(mib "${RSS[$1]:-0}") |"
}
GIB() { awk -v b="$1" 'BEGIN { printf "%.2f GiB", b / 1073741824 }'; }
CPU=$(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n 1)

{
  echo "## Salvage ($PROFILE corpus)"
  echo
  echo "Machine: ${CPU:-unknown CPU}, $(nproc) cores, $(uname -sr); $(date -u '+%Y-%m-%d %H:%M UTC'); orpf $(git -C "$ROOT" rev-parse --short HEAD 2>/dev/null)$(git -C "$ROOT" diff --quiet HEAD 2>/dev/null || echo '+changes'), $BUILD_TYPE build; load average $LOAD_START at the start, $LOAD_END at the end."
  echo
  echo "Input: the damaged copy ($(GIB "$(stat -c %s "$DAMAGED")"), $ENTRIES entries, wrapped positions) and the same file cut at its directory's start ($(GIB "$DIR_START"): no directory, no end record), made by \`bench/salvage.sh\`."
  echo
  echo "| Work | Input | Command | Runs | Median s | Median CPU s | Entries recovered | Peak RSS MiB |"
  echo "|---|---|---|---|---|---|---|---|"
  row read "Read the file once" cut "dd bs=1M of=/dev/null" "–"
  row repair "Repair, all cores ($(nproc))" "with directory" "orpf repair" "$(recovered repair)"
  row salvage "Salvage, all cores ($(nproc))" cut "orpf repair --salvage" "$(recovered salvage)"
  row repair_keep "Repair keeping compressed data" "with directory" "orpf repair --keep-compressed" "$(recovered repair_keep)"
  row salvage_keep "Salvage keeping compressed data" cut "orpf repair --salvage --keep-compressed" "$(recovered salvage_keep)"
  row salvage_j1 "Salvage, one thread" cut "orpf repair --salvage -j1" "$(recovered salvage_j1)"
  row zipff "Info-ZIP fix" cut "zip -FF" "$ZIPFF_COUNT of $ENTRIES; Python testzip $ZIPFF_TEST"
  echo
  echo "The scan's cost, salvage less repair of the same entries: $(diff_s "${MED[salvage]}" "${MED[repair]}") s wall ($(diff_s "${MCPU[salvage]}" "${MCPU[repair]}") s CPU) on all cores, $(diff_s "${MED[salvage_keep]}" "${MED[repair_keep]}") s wall ($(diff_s "${MCPU[salvage_keep]}" "${MCPU[repair_keep]}") s CPU) keeping the compressed data; one read of the cut file takes ${MED[read]:-n/a} s (${MCPU[read]:-n/a} s CPU)."
  if [ -s "$T/invalid" ]; then echo; echo "**Output check failed:** $(tr '\n' ' ' < "$T/invalid")"; fi
  echo
  echo "Times are wall seconds with a warm page cache, medians of the runs, commands in rounds; CPU seconds are user and system time of the process and its threads. zip -FF ran once (its output holds the 3.8 GiB of zero entries as written bytes); it copies the entries as they are, unverified."
  echo "Each orpf output is checked on the first round by \`check_output.py\` against the damaged copy's list (names, CRC-32s, sizes, a sample read back). Peak RSS from \`/usr/bin/time\`. Whole run: ${ELAPSED} s."
} > "$T/section.md"

# The section replaces the one in the results file, or is added at its end.
put_section Salvage "$T/section.md" "$RESULTS"
cat "$T/section.md"
echo >&2
echo "written to $RESULTS; logs in $LOGS" >&2
[ ! -s "$T/invalid" ]
