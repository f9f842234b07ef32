#!/usr/bin/env bash
# Times the repair of archives of one large entry, where the work of the
# whole archive is one entry's: a text-like and a structured-binary entry
# (bench_make_corpus --single). For each: the floor (zlib's inflate, CRC-32
# and deflate on one thread), orpf repair -j1, orpf repair on all cores, and
# pigz -6 -p 2 on the same bytes, the reference for deflate in parallel;
# and the compressed sizes next to one zlib stream of the same level (the
# entry as the input holds it). Then weighs faster inflaters (libdeflate,
# ISA-L's igzip) against zlib's on the same entries (bench_inflaters, where
# it is built). Checks every output once and writes a
# "## One large entry" section at the end of bench/results.md in place of
# the one there. bench/run.sh calls it after the salvage section.
#
# usage: bench/run_single.sh [--runs N] [--size MiB] [--work DIR] [--build DIR]
#   --runs N    runs of each command (default 3)
#   --size MiB  the entry's size (default 1024)
# PYTHON names the interpreter for the checks (default /usr/bin/python3).
set -uo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BENCH=$ROOT/bench
RUNS=3
SIZE=1024
WORK=$BENCH/work
BUILD=$ROOT/build/release
RESULTS=$BENCH/results.md

while [ $# -gt 0 ]; do
  case $1 in
    --runs) RUNS=$2; shift ;;
    --size) SIZE=$2; shift ;;
    --work) WORK=$2; shift ;;
    --build) BUILD=$2; shift ;;
    -h|--help) sed -n '2,15p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "run_single.sh: unknown argument $1" >&2; exit 2 ;;
  esac
  shift
done
[ "$SIZE" = 1024 ] || RESULTS=$BENCH/results-quick.md
WORK=$(mkdir -p "$WORK" && cd "$WORK" && pwd)
command -v pigz >/dev/null || { echo "run_single.sh: pigz is not installed (scripts/setup.sh installs it)" >&2; exit 1; }

if [ ! -f "$BUILD/CMakeCache.txt" ]; then
  bash "$ROOT/scripts/build.sh" "$BUILD" || exit 1
else
  cmake --build "$BUILD" -j2 --target orpf bench_floor bench_make_corpus >/dev/null || exit 1
  cmake --build "$BUILD" -j2 --target bench_inflaters >/dev/null 2>&1  # only where the libraries are
fi
BUILD_TYPE=$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$BUILD/CMakeCache.txt")
ORPF=$BUILD/tool/orpf
FLOOR=$BUILD/bench/bench_floor
PYTHON=${PYTHON:-$( [ -x /usr/bin/python3 ] && echo /usr/bin/python3 || command -v python3 )}

"$BUILD/bench/bench_make_corpus" --single "$SIZE" "$WORK" || exit 1
C=$WORK/single-$SIZE
T=$WORK/single-scratch
LOGS=$WORK/single-logs
rm -rf "$T" "$LOGS"; mkdir -p "$T" "$LOGS"
source "$BENCH/lib.sh"

# The entry's compressed size in a ZIP, and its bytes' CRC-32 as read back.
entry_size() { "$PYTHON" -c 'import sys, zipfile; print(zipfile.ZipFile(sys.argv[1]).infolist()[0].compress_size)' "$1"; }
# check KIND ID OUTPUT: the output holds the entry, with the input's name,
# CRC-32 and size, and every byte reads back (Python checks the CRC-32).
check() {
  "$PYTHON" - "$C/$1.zip" "$3" >>"$LOGS/check.err" 2>&1 <<'PY' || echo "$2: $(tail -n 1 "$LOGS/check.err")" >>"$T/invalid"
import sys, zipfile
a, b = (zipfile.ZipFile(p).infolist() for p in sys.argv[1:3])
assert [(i.filename, i.CRC, i.file_size) for i in a] == [(i.filename, i.CRC, i.file_size) for i in b], "entries differ"
assert zipfile.ZipFile(sys.argv[2]).testzip() is None, "bad CRC-32 on read-back"
PY
}

KINDS=(text binary)
declare -A SIZES FLOOR_TIMES
LOAD_START=$(cut -d' ' -f1-3 /proc/loadavg)
START=$EPOCHREALTIME
# Rounds: every command once per round, so a change in the machine's load
# touches all of them alike.
for ((round = 1; round <= RUNS; round++)); do
  for k in "${KINDS[@]}"; do
    # The floor's time is its own count of zlib's work, not the process's.
    run "floor_$k" "$FLOOR" "$C/$k.zip"
    read -r secs _ < <(tail -n 1 "$LOGS/floor_$k.out")
    FLOOR_TIMES[$k]+=" $secs"
    run "j1_$k" "$ORPF" repair --force -j1 -o "$T/j1.zip" "$C/$k.zip"
    run "all_$k" "$ORPF" repair --force -o "$T/all.zip" "$C/$k.zip"
    run "pigz_$k" sh -c 'pigz -6 -p 2 -c < "$0" > "$1"' "$C/$k.raw" "$T/pigz.gz"
    if [ "$round" -eq 1 ]; then
      for id in j1 all; do
        if [ "${RC[${id}_$k]}" -eq 0 ]; then check "$k" "${id}_$k" "$T/$id.zip"; else echo "${id}_$k: exit ${RC[${id}_$k]}" >>"$T/invalid"; fi
      done
      # Threads must not change the bytes, entry times aside.
      diff=$("$PYTHON" "$BENCH/same_archive.py" "$T/j1.zip" "$T/all.zip" 2>&1) ||
        echo "all_$k: not the bytes of -j1: $diff" >>"$T/invalid"
      SIZES[one_$k]=$(entry_size "$C/$k.zip")
      SIZES[orpf_$k]=$(entry_size "$T/all.zip")
      # gzip's header (10 bytes, no name from a pipe) and trailer (8) aside.
      SIZES[pigz_$k]=$(( $(stat -c %s "$T/pigz.gz") - 18 ))
    fi
    rm -f "$T/j1.zip" "$T/all.zip" "$T/pigz.gz"
  done
done
# Inflate alone, with its CRC-32: zlib, libdeflate, igzip (medians of RUNS).
declare -A INFLATE
if [ -x "$BUILD/bench/bench_inflaters" ]; then
  for k in "${KINDS[@]}"; do
    INFLATE[$k]=$("$BUILD/bench/bench_inflaters" "$C/$k.zip" "$RUNS" 2>>"$LOGS/inflaters.err")
  done
fi
ELAPSED=$(awk -v a="$START" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.0f", b - a }')
LOAD_END=$(cut -d' ' -f1-3 /proc/loadavg)

# --- figures -----------------------------------------------------------------
declare -A MED MCPU
for k in "${KINDS[@]}"; do
  for id in j1 all pigz; do MED[${id}_$k]=$(median "${TIMES[${id}_$k]:-}"); MCPU[${id}_$k]=$(median "${CPUS[${id}_$k]:-}"); done
  MED[floor_$k]=$(median "${FLOOR_TIMES[$k]:-}")
done
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (a != "" && b > 0) printf "%.2f", a / b; else printf "n/a" }'; }
growth() { awk -v a="$1" -v b="$2" 'BEGIN { if (a != "" && b > 0) printf "%+.3f %%", 100 * (a - b) / b; else printf "n/a" }'; }
MIBF() { awk -v b="${1:-0}" 'BEGIN { printf "%.2f", b / 1048576 }'; }
row() {  # kind id work command size-key
  local k=$1 id=$2_$1 s="–" g="–"
  [ -n "$5" ] && { s=$(MIBF "${SIZES[$5]:-}"); g=$(growth "${SIZES[$5]:-}" "${SIZES[one_$k]:-}"); }
  echo "| $k | $3 | \`$4\` | $(wc -w <<<"${TIMES[$id]:-}") | ${MED[$id]:-n/a} | $(ratio "${MED[$id]:-}" "${MED[floor_$k]:-}") | ${MCPU[$id]:-n/a} | $s | $g | $(mib "${RSS[$id]:-0}") |"
}
target() {  # name measured goal-text test(awk on v)
  local v=$2 s="n/a"
  [[ $v =~ ^[-+0-9.]+$ ]] && { awk -v v="$v" "BEGIN { exit !($4) }" && s="met" || s="**not met**"; }
  echo "| $1 | $v | $3 | $s |"
}
CPU=$(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n 1)
MAX_RSS=0
for k in "${KINDS[@]}"; do for id in j1 all; do [ "${RSS[${id}_$k]:-0}" -gt "$MAX_RSS" ] && MAX_RSS=${RSS[${id}_$k]}; done; done

{
  echo "## One large entry ($SIZE MiB)"
  echo
  echo "Machine: ${CPU:-unknown CPU}, $(nproc) cores, $(uname -sr); $(date -u '+%Y-%m-%d %H:%M UTC'); orpf $(git -C "$ROOT" rev-parse --short HEAD 2>/dev/null)$(git -C "$ROOT" diff --quiet HEAD 2>/dev/null || echo '+changes'), $BUILD_TYPE build; load average $LOAD_START at the start, $LOAD_END at the end."
  echo
  echo "Input: two ZIPs of one entry of $SIZE MiB each (seed fixed, \`bench_make_corpus --single\`): text-like (XML records and words) and structured binary (16-byte records), deflated as one zlib stream at the default level; the same bytes as plain files for pigz."
  echo
  echo "| Entry | Work | Command | Runs | Median s | × floor | Median CPU s | Compressed MiB | vs one stream | Peak RSS MiB |"
  echo "|---|---|---|---|---|---|---|---|---|---|"
  for k in "${KINDS[@]}"; do
    echo "| $k | Floor: inflate, CRC-32, deflate (zlib, 1 thread) | \`bench_floor\` | $(wc -w <<<"${FLOOR_TIMES[$k]:-}") | ${MED[floor_$k]:-n/a} | 1.00 | – | $(MIBF "${SIZES[one_$k]:-}") | one stream | $(mib "${RSS[floor_$k]:-0}") |"
    row "$k" j1 "Repair, one thread" "orpf repair -j1" "orpf_$k"
    row "$k" all "Repair, all cores ($(nproc))" "orpf repair" "orpf_$k"
    row "$k" pigz "pigz, same bytes" "pigz -6 -p 2" "pigz_$k"
  done
  echo
  echo "| Target | Measured | Goal | Status |"
  echo "|---|---|---|---|"
  for k in "${KINDS[@]}"; do
    target "Repair of one $k entry on $(nproc) cores ÷ floor" "$(ratio "${MED[all_$k]:-}" "${MED[floor_$k]:-}")" "≤ 0.50" "v <= 0.50"
    target "Repair of one $k entry, size over one stream, %" "$(awk -v a="${SIZES[orpf_$k]:-0}" -v b="${SIZES[one_$k]:-0}" 'BEGIN { if (b > 0) printf "%.3f", 100 * (a - b) / b; else printf "n/a" }')" "≤ 0.5" "v <= 0.5"
  done
  target "Peak memory of these repairs, MiB" "$(mib "$MAX_RSS")" "< 64" "v < 64"
  if [ -s "$T/invalid" ]; then echo; echo "**Output check failed:** $(tr '\n' ' ' < "$T/invalid")"; fi
  if [ -n "${INFLATE[text]:-}" ]; then
    echo
    echo "Inflate alone with its CRC-32, on one thread (\`bench_inflaters\`, bytes in memory), against the repair's CPU seconds on all cores: the most a faster inflater could save, if it replaced zlib's for method 8."
    echo
    echo "| Entry | zlib s | libdeflate s (whole entry in one buffer) | igzip s (streamed) | Most saved, igzip, of the repair's CPU |"
    echo "|---|---|---|---|---|"
    for k in "${KINDS[@]}"; do
      read -r iz il ii <<<"${INFLATE[$k]}"
      echo "| $k | $iz | $il | $ii | $(awk -v z="$iz" -v i="$ii" -v c="${MCPU[all_$k]:-0}" 'BEGIN { if (c > 0) printf "%.1f %%", 100 * (z - i) / c; else printf "n/a" }') |"
    done
  fi
  echo
  echo "Times are wall seconds with a warm page cache, medians of the runs, commands in rounds; CPU seconds are user and system time. The floor counts only zlib's time on bytes already in memory."
  echo "An entry of 4 MiB or more is deflated in pieces of 1 MiB on every thread (as pigz does), each primed with the 32 KiB before it; the pieces form one deflate stream, the same bytes for every thread count."
  echo "Each output is checked on the first round (name, CRC-32 and size as the input's, every byte read back by Python) and \`orpf repair\` must give the bytes of \`-j1\` but for entry times. Tools: $(pigz --version 2>&1), zlib $(sed -n 's/.*zlib \([0-9.]*\).*/\1/p' "$LOGS/floor_text.err" 2>/dev/null | head -n 1). Whole run: ${ELAPSED} s."
} > "$T/section.md"

put_section "One large entry" "$T/section.md" "$RESULTS"
cat "$T/section.md"
echo >&2
echo "written to $RESULTS; logs in $LOGS" >&2
[ ! -s "$T/invalid" ]
