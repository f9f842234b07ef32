#!/usr/bin/env bash
# Times orpf repair against the floor (zlib's own work on one thread) and
# against peer tools doing the same work, on a corpus made from a fixed seed.
# Prints a Markdown table and writes it, with the machine's facts, to
# bench/results.md (bench/results-quick.md with --quick); then
# bench/salvage.sh adds its section on the salvage of the cut damaged copy,
# and bench/run_single.sh its section on archives of one large entry.
#
# usage: bench/run.sh [--quick] [--runs N] [--work DIR] [--build DIR]
#   --quick   small corpus, one run of everything: for trying the harness
#   --runs N  runs of each command (default 3; peers 2, listings 5)
#   --work    corpus and scratch folder (default bench/work, reused)
#   --build   optimised build folder (default build/release; built when missing)
# PYTHON names the interpreter for the zipfile peers (default /usr/bin/python3).
set -uo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BENCH=$ROOT/bench
QUICK=0
RUNS=3
WORK=$BENCH/work
BUILD=$ROOT/build/release
# A command whose first run takes longer than this is not repeated.
LONG_SECONDS=120

while [ $# -gt 0 ]; do
  case $1 in
    --quick) QUICK=1 ;;
    --runs) RUNS=$2; shift ;;
    --work) WORK=$2; shift ;;
    --build) BUILD=$2; shift ;;
    -h|--help) sed -n '2,13p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "run.sh: unknown argument $1" >&2; exit 2 ;;
  esac
  shift
done
WORK=$(mkdir -p "$WORK" && cd "$WORK" && pwd)

if [ $QUICK -eq 1 ]; then
  PROFILE=quick; RUNS=1; PEER_RUNS=1; LIST_RUNS=1
  RESULTS=$BENCH/results-quick.md
else
  PROFILE=full; PEER_RUNS=$(( RUNS < 2 ? RUNS : 2 )); LIST_RUNS=$(( RUNS < 5 ? 5 : RUNS ))
  RESULTS=$BENCH/results.md
fi

# --- build -------------------------------------------------------------------
if [ ! -f "$BUILD/CMakeCache.txt" ]; then
  bash "$ROOT/scripts/build.sh" "$BUILD" || exit 1
else
  cmake --build "$BUILD" -j2 --target orpf bench_floor bench_make_corpus >/dev/null || exit 1
fi
BUILD_TYPE=$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$BUILD/CMakeCache.txt")
case $BUILD_TYPE in
  Release|RelWithDebInfo) ;;
  *) echo "run.sh: warning: $BUILD is a '$BUILD_TYPE' build; the figures mean little" >&2 ;;
esac
ORPF=$BUILD/tool/orpf
FLOOR=$BUILD/bench/bench_floor
# Debian's interpreter (scripts/setup.sh installs it) rather than a version
# manager's shim, whose start-up would be timed too.
PYTHON=${PYTHON:-$( [ -x /usr/bin/python3 ] && echo /usr/bin/python3 || command -v python3 )}

# --- corpus ------------------------------------------------------------------
quick_arg=(); [ $QUICK -eq 1 ] && quick_arg=(--quick)
"$BUILD/bench/bench_make_corpus" "${quick_arg[@]}" "$WORK" || exit 1
C=$WORK/$PROFILE
T=$WORK/scratch
LOGS=$WORK/logs
rm -rf "$T" "$LOGS"; mkdir -p "$T" "$LOGS"
rm -f "$C"/REPAIR_*
corpus() { sed -n "s/^$1=//p" "$C/corpus.txt" | head -1; }
ZERO_ARGS=()
while read -r z; do ZERO_ARGS+=(--zeros "$z"); done < <(sed -n 's/^pad=//p' "$C/corpus.txt")

# --- timing ------------------------------------------------------------------
# timed [-C DIR] CMD...: one step of a command. Adds its wall time to
# STEP_SECS and keeps the largest peak RSS (KiB) in STEP_RSS. Output goes to
# the command's log.
STEP_SECS=0; STEP_RSS=0; CUR=
timed() {
  local dir=. rc t0 t1 rss
  if [ "$1" = -C ]; then dir=$2; shift 2; fi
  t0=$EPOCHREALTIME
  ( cd "$dir" && exec /usr/bin/time -f '%M' -o "$T/rss" "$@" ) >>"$LOGS/$CUR.out" 2>>"$LOGS/$CUR.err" </dev/null
  rc=$?
  t1=$EPOCHREALTIME
  rss=$(tail -n 1 "$T/rss" 2>/dev/null); [[ $rss =~ ^[0-9]+$ ]] || rss=0
  STEP_SECS=$(awk -v a="$STEP_SECS" -v b="$t0" -v c="$t1" 'BEGIN { printf "%.3f", a + c - b }')
  [ "$rss" -gt "$STEP_RSS" ] && STEP_RSS=$rss
  return $rc
}
need() { command -v "$1" >/dev/null || { echo "$1 is not installed" >>"$LOGS/$CUR.err"; return 127; }; }

# One function per measured command; each returns non-zero on failure.
# The floor's time is its own count of zlib's work, not the process's.
FLOOR_ZEROS=()
cmd_floor() {
  timed "$FLOOR" "$C/healthy.zip" "${ZERO_ARGS[@]}" || return
  local e z; read -r e z < <(tail -n 1 "$LOGS/$CUR.out")
  STEP_SECS=$(awk -v e="$e" -v z="$z" 'BEGIN { printf "%.3f", e + z }')
  FLOOR_ZEROS+=("$z")
}
cmd_repair_j1()      { timed "$ORPF" repair --force -j1 "$C/damaged.orpf"; }
cmd_repair()         { timed "$ORPF" repair --force "$C/damaged.orpf"; }
cmd_repair_keep()    { timed "$ORPF" repair --force --keep-compressed "$C/damaged.orpf"; }
cmd_repair_healthy() { timed "$ORPF" repair --force "$C/healthy.zip"; }
cmd_p7zip() {
  need 7zz || return
  timed 7zz x -y -bd -bso0 -o"$T/x" "$C/damaged.orpf" &&
    timed -C "$T/x" 7zz a -tzip -mx=6 -bd -bso0 "$T/out.zip" .
}
# The write path's own pace: --keep-compressed writes as many bytes as this.
cmd_copy() { timed dd if="$C/damaged.orpf" of="$T/copy" bs=1M status=none; }
cmd_zipff() { need zip || return; timed zip -FF "$C/damaged.orpf" --out "$T/out.zip"; }
cmd_python() { timed "$PYTHON" "$BENCH/py_recompress.py" "$C/healthy.zip" "$T/out.zip"; }
cmd_infozip() {
  need unzip && need zip || return
  timed unzip -q "$C/healthy.zip" -d "$T/x" && timed -C "$T/x" zip -q -6 -r "$T/out.zip" .
}
cmd_list_orpf()   { timed "$ORPF" list "$C/many.zip"; }
cmd_list_unzip()  { need unzip || return; timed unzip -l "$C/many.zip"; }
cmd_list_python() {
  timed "$PYTHON" -c 'import sys, zipfile
for i in zipfile.ZipFile(sys.argv[1]).infolist(): print(i.filename, i.file_size, i.compress_size)' "$C/many.zip"
}

# The repaired archive of each orpf repair is checked once, on its first run.
check_repair() {
  local out list mode
  case $1 in
    repair_j1|repair) out=$C/REPAIR_damaged.orpf; list=$C/damaged.list; mode=deflate ;;
    repair_keep)      out=$C/REPAIR_damaged.orpf; list=$C/damaged.list; mode=keep ;;
    repair_healthy)   out=$C/REPAIR_healthy.zip;  list=$C/healthy.list; mode=deflate ;;
    *) return 0 ;;
  esac
  "$PYTHON" "$BENCH/check_output.py" "$out" "$list" "$mode" >>"$LOGS/$1.err" 2>&1 || return
  # Threads must not change the bytes: the default repair is compared with
  # the sequential one, entry times aside.
  local diff
  case $1 in
    repair_j1) mv "$out" "$T/sequential.orpf" ;;
    repair)
      [ -f "$T/sequential.orpf" ] || return 0
      diff=$("$PYTHON" "$BENCH/same_archive.py" "$T/sequential.orpf" "$out" 2>&1) ||
        { echo "not the same bytes as with -j1: $diff" >>"$LOGS/$1.err"; return 1; }
      rm -f "$T/sequential.orpf" ;;
  esac
}
cleanup() { rm -rf "$T/x" "$T/out.zip" "$T/copy" "$C"/REPAIR_*; }

IDS=(floor repair_j1 repair repair_keep copy p7zip zipff repair_healthy python infozip list_orpf list_unzip list_python)
declare -A TIMES RSS STATUS NRUNS WANT
for id in "${IDS[@]}"; do
  TIMES[$id]=""; RSS[$id]=0; STATUS[$id]=ok; NRUNS[$id]=0; WANT[$id]=$RUNS
done
# orpf on the healthy copy is there only to set against the peers.
for id in copy p7zip zipff python infozip repair_healthy; do WANT[$id]=$PEER_RUNS; done
for id in list_orpf list_unzip list_python; do WANT[$id]=$LIST_RUNS; done

# Other work on the machine skews every figure: the load is part of the record.
LOAD_START=$(cut -d' ' -f1-3 /proc/loadavg)
MAXRUNS=$(printf '%s\n' "${WANT[@]}" | sort -n | tail -n 1)
START=$EPOCHREALTIME
# Rounds: every command once per round, so a change in the machine's load
# touches all of them alike.
for ((round = 1; round <= MAXRUNS; round++)); do
  for id in "${IDS[@]}"; do
    [ "${STATUS[$id]}" = ok ] && [ "${NRUNS[$id]}" -lt "${WANT[$id]}" ] || continue
    CUR=$id; STEP_SECS=0; STEP_RSS=0
    printf 'run %d: %-15s ' "$round" "$id" >&2
    if "cmd_$id"; then
      if [ "${NRUNS[$id]}" -eq 0 ] && ! check_repair "$id"; then
        STATUS[$id]=invalid
        echo "output check failed" >&2
      else
        TIMES[$id]+=" $STEP_SECS"
        NRUNS[$id]=$(( NRUNS[$id] + 1 ))
        [ "$STEP_RSS" -gt "${RSS[$id]}" ] && RSS[$id]=$STEP_RSS
        echo "$STEP_SECS s, $(( STEP_RSS / 1024 )) MiB" >&2
        awk -v s="$STEP_SECS" -v l="$LONG_SECONDS" 'BEGIN { exit !(s > l) }' && WANT[$id]=1
      fi
    else
      STATUS[$id]=failed
      echo "failed" >&2
    fi
    cleanup
  done
done
ELAPSED=$(awk -v a="$START" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.0f", b - a }')
LOAD_END=$(cut -d' ' -f1-3 /proc/loadavg)

# --- figures -----------------------------------------------------------------
median() { printf '%s\n' $1 | sort -g | awk '{ v[NR] = $1 } END { if (NR == 0) exit; printf "%.3f", NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
declare -A MED
for id in "${IDS[@]}"; do
  MED[$id]=""
  [ "${STATUS[$id]}" = ok ] && [ "${NRUNS[$id]}" -gt 0 ] && MED[$id]=$(median "${TIMES[$id]}")
done
# The healthy copy's floor is the same run without the zero padding.
if [ -n "${MED[floor]}" ]; then
  MED[floor_healthy]=$(awk -v a="${MED[floor]}" -v z="$(median "${FLOOR_ZEROS[*]}")" 'BEGIN { printf "%.3f", a - z }')
fi
ratio() { [ -n "$1" ] && [ -n "$2" ] && awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b }'; }
secs() { [ -n "$1" ] && printf '%.2f' "$1" || echo "n/a"; }
mib() { [ "$1" -gt 0 ] && awk -v k="$1" 'BEGIN { printf "%.0f", k / 1024 }' || echo "n/a"; }
why() {
  case ${STATUS[$1]} in
    failed) echo " (failed: $(grep -v '^[[:space:]]*$' "$LOGS/$1.err" 2>/dev/null | tail -n 1 | sed "s|$C/||g" | cut -c1-70))" ;;
    invalid) echo " (wrong output: $(tail -n 1 "$LOGS/$1.err" | cut -c1-80))" ;;
  esac
}
row() {  # id work input command base
  local id=$1 m=${MED[$1]:-} r
  r=$(ratio "$m" "${MED[$5]:-}"); [ -n "$r" ] || r="n/a"
  local runs=${NRUNS[$id]:-0}; [ "$id" = floor_healthy ] && runs=${NRUNS[floor]}
  local rss=${RSS[$id]:-0}; [ "$id" = floor_healthy ] && rss=${RSS[floor]}
  echo "| $2 | $3 | \`$4\` | $runs | $(secs "$m")$(why "$id") | $r | $(mib "$rss") |"
}
target() {  # name measured goal-text test(awk on v)
  local v=$2 s="n/a"
  [ -n "$v" ] && { awk -v v="$v" "BEGIN { exit !($4) }" && s="met" || s="**not met**"; }
  echo "| $1 | ${v:-n/a} | $3 | $s |"
}
STATUS[floor_healthy]=${STATUS[floor]}

MAX_REPAIR_RSS=0
for id in repair_j1 repair repair_keep repair_healthy; do
  [ -n "${MED[$id]}" ] && [ "${RSS[$id]}" -gt "$MAX_REPAIR_RSS" ] && MAX_REPAIR_RSS=${RSS[$id]}
done
PEER_DAMAGED=$(ratio "${MED[p7zip]}" "${MED[repair]}")
PEER_BEST=""
for p in "$(ratio "${MED[python]}" "${MED[repair_healthy]}")" "$(ratio "${MED[infozip]}" "${MED[repair_healthy]}")" "$PEER_DAMAGED"; do
  [ -z "$p" ] && continue
  if [ -z "$PEER_BEST" ] || awk -v a="$p" -v b="$PEER_BEST" 'BEGIN { exit !(a < b) }'; then PEER_BEST=$p; fi
done
# All three peers must have run for the "fastest peer" to mean anything.
[ -n "${MED[python]}" ] && [ -n "${MED[infozip]}" ] && [ -n "${MED[p7zip]}" ] && [ -n "${MED[repair_healthy]}" ] || PEER_BEST=""

CPU=$(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n 1)
RAM=$(awk '/^MemTotal/ { printf "%.1f GiB", $2 / 1048576 }' /proc/meminfo)
GIB() { awk -v b="$1" 'BEGIN { printf "%.2f GiB", b / 1073741824 }'; }
MIBF() { awk -v b="$1" 'BEGIN { printf "%.0f MiB", b / 1048576 }'; }

{
  echo "## Benchmark ($PROFILE corpus)"
  echo
  echo "Machine: ${CPU:-unknown CPU}, $(nproc) cores, $RAM RAM, $(uname -sr); $(date -u '+%Y-%m-%d %H:%M UTC'); orpf $(git -C "$ROOT" rev-parse --short HEAD 2>/dev/null)$(git -C "$ROOT" diff --quiet HEAD 2>/dev/null || echo '+changes'), $BUILD_TYPE build; load average $LOAD_START at the start, $LOAD_END at the end."
  echo
  echo "Corpus (seed fixed, \`bench/make_corpus.cpp\`): $(corpus entries) entries, $(MIBF "$(corpus content_bytes)") of text, structured binary, incompressible data and empty files;"
  echo "healthy ZIP $(MIBF "$(corpus healthy_bytes)"); damaged copy $(GIB "$(corpus damaged_bytes)") with 32-bit wrapped positions, the same entries plus $(corpus pad_entries) stored zero entries of $(MIBF "$(corpus pad_bytes)") in all (sparse);"
  echo "listing archive of $(corpus listing_entries) entries."
  echo
  echo "| Work | Input | Command | Runs | Median s | × floor | Peak RSS MiB |"
  echo "|---|---|---|---|---|---|---|"
  row floor "Floor: inflate, CRC-32, deflate (zlib, 1 thread)" damaged "bench_floor" floor
  row repair_j1 "Repair, one thread" damaged "orpf repair -j1" floor
  row repair "Repair, all cores ($(nproc))" damaged "orpf repair" floor
  row repair_keep "Repair keeping compressed data" damaged "orpf repair --keep-compressed" floor
  row copy "Plain copy of the file, for the write path's pace" damaged "dd bs=1M" floor
  row p7zip "7-Zip: extract, re-compress" damaged "7zz x; 7zz a -tzip -mx=6" floor
  row zipff "Info-ZIP raw copy" damaged "zip -FF" floor
  row floor_healthy "Floor" healthy "bench_floor" floor_healthy
  row repair_healthy "Repair, all cores ($(nproc))" healthy "orpf repair" floor_healthy
  row python "Python zipfile, level 6" healthy "py_recompress.py" floor_healthy
  row infozip "Info-ZIP: extract, re-compress" healthy "unzip; zip -6 -r" floor_healthy
  echo
  echo "| Listing $(corpus listing_entries) entries | Command | Runs | Median s | × orpf list | Peak RSS MiB |"
  echo "|---|---|---|---|---|---|"
  for l in "list_orpf:orpf list" "list_unzip:unzip -l" "list_python:python3 zipfile infolist()"; do
    id=${l%%:*}
    r=$(ratio "${MED[$id]}" "${MED[list_orpf]}"); [ -n "$r" ] || r="n/a"
    echo "| ${l#*:} | \`${l#*:}\` | ${NRUNS[$id]} | $(secs "${MED[$id]}")$(why "$id") | $r | $(mib "${RSS[$id]}") |"
  done
  echo
  echo "| Target | Measured | Goal | Status |"
  echo "|---|---|---|---|"
  target "Sequential repair ÷ floor" "$(ratio "${MED[repair_j1]}" "${MED[floor]}")" "≤ 1.10" "v <= 1.10"
  target "Repair on $(nproc) cores ÷ floor" "$(ratio "${MED[repair]}" "${MED[floor]}")" "≤ 0.50" "v <= 0.50"
  target "Fastest peer pipeline ÷ repair (same input)" "$PEER_BEST" "≥ 1.5" "v >= 1.5"
  target "Repair ÷ repair --keep-compressed" "$(ratio "${MED[repair]}" "${MED[repair_keep]}")" "≥ 5" "v >= 5"
  target "unzip -l ÷ orpf list" "$(ratio "${MED[list_unzip]}" "${MED[list_orpf]}")" "> 1" "v > 1"
  target "Python zipfile ÷ orpf list" "$(ratio "${MED[list_python]}" "${MED[list_orpf]}")" "> 1" "v > 1"
  mr=""; [ "$MAX_REPAIR_RSS" -gt 0 ] && mr=$(mib "$MAX_REPAIR_RSS")
  target "Peak memory of a repair, MiB" "$mr" "< 64" "v < 64"
  echo
  echo "Times are wall seconds with a warm page cache, medians of the runs; commands run in rounds, one run of each per round."
  echo "The floor counts only zlib's time on entry bytes already in memory; its healthy row leaves out the zero padding."
  echo "Peers compare with orpf on the same input: 7-Zip with the damaged copy, Python and Info-ZIP with the healthy one."
  echo "A command whose first run took over ${LONG_SECONDS} s ran once. Peak RSS from \`/usr/bin/time\`, the largest step of a pipeline."
  echo "Each repair's output is checked on its first run: names, CRC-32s, sizes and methods, a sample read back, and \`orpf repair\` must give the bytes of \`-j1\` but for entry times; \"wrong output\" marks a failed check."
  echo "Tools: $(7zz 2>&1 | grep -o -m1 '7-Zip ([a-z]*) [0-9.]*'), $(zip -v 2>&1 | grep -o -m1 'Zip [0-9.]*'), Un$(unzip -v 2>&1 | grep -o -m1 'Zip [0-9.]*'), $("$PYTHON" --version 2>&1), zlib $(sed -n 's/.*zlib \([0-9.]*\).*/\1/p' "$LOGS/floor.err" 2>/dev/null | head -n 1). Whole run: ${ELAPSED} s."
} > "$T/results.md"

cp "$T/results.md" "$RESULTS"
rm -f "$T/sequential.orpf"
cat "$RESULTS"
echo >&2
echo "written to $RESULTS; logs in $LOGS" >&2

# The salvage rows, on the same corpus and build: a section of their own.
echo >&2
salvage_args=(--work "$WORK" --build "$BUILD" --runs "$RUNS"); [ $QUICK -eq 1 ] && salvage_args+=(--quick)
bash "$BENCH/salvage.sh" "${salvage_args[@]}"

# The one-entry archives, on the same build: a section of their own.
echo >&2
single_args=(--work "$WORK" --build "$BUILD" --runs "$RUNS"); [ $QUICK -eq 1 ] && single_args+=(--size 64)
bash "$BENCH/run_single.sh" "${single_args[@]}"
