#!/usr/bin/env bash
# Times the commands bound by inflate and CRC-32 on the benchmark's corpus
# (bench_make_corpus, as bench/run.sh makes it): `orpf test` against
# `unzip -t` and `7zz t` on the healthy ZIP, and `orpf repair
# --keep-compressed` on the damaged copy; each orpf row also with a second,
# earlier build (--before), for before and after. Commands run in rounds,
# one run of each per round. Writes a "## Reading" section into
# bench/results.md in place of the one there.
#
# usage: bench/reading.sh [--runs N] [--work DIR] [--build DIR] [--before ORPF]
#   --runs N       runs of each command (default 3)
#   --before ORPF  an orpf built before the change, for its rows
set -uo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BENCH=$ROOT/bench
RUNS=3
WORK=$BENCH/work
BUILD=$ROOT/build/release
BEFORE=
RESULTS=$BENCH/results.md
while [ $# -gt 0 ]; do
  case $1 in
    --runs) RUNS=$2; shift ;;
    --work) WORK=$2; shift ;;
    --build) BUILD=$2; shift ;;
    --before) BEFORE=$2; shift ;;
    -h|--help) sed -n '2,13p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "reading.sh: unknown argument $1" >&2; exit 2 ;;
  esac
  shift
done
C=$WORK/full
T=$WORK/scratch-reading
LOGS=$WORK/logs-reading
ORPF=$BUILD/tool/orpf
mkdir -p "$T" "$LOGS"
[ -f "$C/healthy.zip" ] && [ -f "$C/damaged.orpf" ] || { echo "no corpus in $C: run bench/run.sh first" >&2; exit 1; }
source "$BENCH/lib.sh"

IDS=(test unzip 7zz keep)
[ -n "$BEFORE" ] && IDS+=(test_before keep_before)
cmd() {
  case $1 in
    test)        run test "$ORPF" test "$C/healthy.zip" ;;
    test_before) run test_before "$BEFORE" test "$C/healthy.zip" ;;
    unzip)       run unzip unzip -tq "$C/healthy.zip" ;;
    7zz)         run 7zz 7zz t -bd -bso0 "$C/healthy.zip" ;;
    keep)        run keep "$ORPF" repair --force --keep-compressed "$C/damaged.orpf" ;;
    keep_before) run keep_before "$BEFORE" repair --force --keep-compressed "$C/damaged.orpf" ;;
  esac
}
LOAD_START=$(cut -d' ' -f1-3 /proc/loadavg)
START=$EPOCHREALTIME
for ((r = 1; r <= RUNS; r++)); do
  for id in "${IDS[@]}"; do cmd "$id"; done
done
LOAD_END=$(cut -d' ' -f1-3 /proc/loadavg)
for id in "${IDS[@]}"; do
  [ "${RC[$id]}" = 0 ] || echo "$id failed (exit ${RC[$id]}): see $LOGS/$id.err" >&2
done

declare -A MED MCPU
for id in "${IDS[@]}"; do MED[$id]=$(median "${TIMES[$id]}"); MCPU[$id]=$(median "${CPUS[$id]}"); done
ratio() { [ -n "$1" ] && [ -n "$2" ] && awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b }'; }
row() {  # id work command
  echo "| $2 | \`$3\` | $RUNS | ${MED[$1]:-n/a} | ${MCPU[$1]:-n/a} | $(ratio "${MED[$1]}" "${MED[test]}") | $(mib "${RSS[$1]:-0}") |"
}
target() {  # name value goal test
  local s="n/a"
  [ -n "$2" ] && { awk -v v="$2" "BEGIN { exit !($4) }" && s="met" || s="**not met**"; }
  echo "| $1 | ${2:-n/a} | $3 | $s |"
}
{
  echo "## Reading (full corpus)"
  echo
  echo "Machine: $(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n 1), $(nproc) cores, $(uname -sr); $(date -u '+%Y-%m-%d %H:%M UTC'); orpf $(git -C "$ROOT" rev-parse --short HEAD)$(git -C "$ROOT" diff --quiet HEAD || echo '+changes'); load average $LOAD_START at the start, $LOAD_END at the end."
  echo
  echo "Input: the corpus's healthy ZIP ($(awk '{ printf "%.0f MiB", $1 / 1048576 }' <<<"$(stat -c %s "$C/healthy.zip")")) for the tests, its damaged copy for the repair."
  echo
  echo "| Work | Command | Runs | Median s | Median CPU s | × orpf test | Peak RSS MiB |"
  echo "|---|---|---|---|---|---|---|"
  row test "Test every entry" "orpf test"
  [ -n "$BEFORE" ] && row test_before "Test every entry, zlib's inflate (before)" "orpf test"
  row unzip "Info-ZIP test" "unzip -tq"
  row 7zz "7-Zip test" "7zz t"
  row keep "Repair keeping compressed data" "orpf repair --keep-compressed"
  [ -n "$BEFORE" ] && row keep_before "Repair keeping compressed data, zlib's inflate (before)" "orpf repair --keep-compressed"
  echo
  echo "| Target | Measured | Goal | Status |"
  echo "|---|---|---|---|"
  target "unzip -t ÷ orpf test" "$(ratio "${MED[unzip]}" "${MED[test]}")" "≥ 2" "v >= 2"
  target "7zz t ÷ orpf test" "$(ratio "${MED[7zz]}" "${MED[test]}")" "≥ 2" "v >= 2"
  [ -n "$BEFORE" ] && target "repair --keep-compressed, before ÷ after" "$(ratio "${MED[keep_before]}" "${MED[keep]}")" "≥ 1.5" "v >= 1.5"
  echo
  echo "Wall seconds with a warm page cache, medians; CPU seconds are user and system time of the process and its threads, which say more than the wall time on a shared machine. Whole run: $(awk -v a="$START" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.0f", b - a }') s."
} > "$T/section.md"
put_section "Reading" "$T/section.md" "$RESULTS"
cat "$T/section.md"
