#!/usr/bin/env bash
# The in-place repair against the copying one, on the sample damaged
# project file (tests/tools/make_damaged_sample.cpp: about 4.5 GiB, 32-bit
# positions, sparse) and on one of 9 GiB made the same way: wall time, CPU
# time and the disk each takes beyond the input (du before and after; the
# samples are sparse, so du counts the bytes really written). Every run
# starts from a fresh sample; the in-place result is undone and compared
# with the sample's sha256. Writes an "## In-place repair" section at the
# end of bench/results.md in place of the one there.
#
# usage: bench/in_place.sh [--runs N] [--work DIR] [--build DIR]
set -uo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
RUNS=2
WORK=$ROOT/bench/work
BUILD=$ROOT/build/release
RESULTS=$ROOT/bench/results.md
while [ $# -gt 0 ]; do
  case $1 in
    --runs) RUNS=$2; shift ;;
    --work) WORK=$2; shift ;;
    --build) BUILD=$2; shift ;;
    *) echo "usage: $0 [--runs N] [--work DIR] [--build DIR]" >&2; exit 2 ;;
  esac
  shift
done
ORPF=$BUILD/tool/orpf
MAKE=$BUILD/tests/orpf-make-sample
T=$WORK/in_place
LOGS=$T/logs
mkdir -p "$T" "$LOGS"
source "$ROOT/bench/lib.sh"

du_bytes() { du -B1 -s "$@" | awk '{ s += $1 } END { print s + 0 }'; }
load() { cut -d' ' -f1-3 /proc/loadavg; }
LOAD_START=$(load)
rows=()
declare -A copy_extra inplace_extra
for size in 4608 9216; do
  label="$(awk -v m="$size" 'BEGIN { printf "%.1f GiB", m / 1024 }')"
  sample=$T/sample_$size.orpf
  rm -f "$sample" "$T/REPAIR_sample_$size.orpf"
  "$MAKE" "$sample" "$size" >/dev/null || exit 1
  sum=$(sha256sum "$sample" | cut -d' ' -f1)
  for ((r = 0; r < RUNS; r++)); do
    # Copying repair: the output is new disk.
    before=$(du_bytes "$T")
    run "copy_$size" "$ORPF" repair --force "$sample"
    copy_extra[$size]=$(( $(du_bytes "$T") - before ))
    rm -f "$T/REPAIR_sample_$size.orpf"
    before=$(du_bytes "$T")
    run "inplace_$size" "$ORPF" repair --in-place "$sample"
    inplace_extra[$size]=$(( $(du_bytes "$T") - before ))
    run "undo_$size" "$ORPF" repair --undo "$sample"
    [ "$(sha256sum "$sample" | cut -d' ' -f1)" = "$sum" ] || { echo "in_place: undo did not give the sample back" >&2; exit 1; }
  done
  dir_bytes=$(grep -o '([0-9]* bytes added' "$LOGS/inplace_$size.err" | grep -o '[0-9]*')
  c=$(median "${TIMES[copy_$size]}"); i=$(median "${TIMES[inplace_$size]}"); u=$(median "${TIMES[undo_$size]}")
  rows+=("| $label, 10 entries | \`orpf repair\` (copy) | $RUNS | $c | $(median "${CPUS[copy_$size]}") | $(( copy_extra[$size] / 1048576 )) MiB | 1.00 |")
  rows+=("| $label, 10 entries | \`orpf repair --in-place\` | $RUNS | $i | $(median "${CPUS[inplace_$size]}") | $(( inplace_extra[$size] / 1024 )) KiB (file grew by $dir_bytes bytes) | $(awk -v a="$i" -v b="$c" 'BEGIN { printf "%.3f", a / b }') |")
  rows+=("| $label, 10 entries | \`orpf repair --undo\` | $RUNS | $u | $(median "${CPUS[undo_$size]}") | 0 | $(awk -v a="$u" -v b="$c" 'BEGIN { printf "%.3f", a / b }') |")
  rm -f "$sample"
done
LOAD_END=$(load)

section=$T/section.md
{
  echo "## In-place repair"
  echo
  echo "Machine: $(nproc) cores, $(awk '/MemTotal/ { printf "%.1f GiB", $2 / 1048576 }' /proc/meminfo) RAM, $(uname -sr); $(date -u '+%Y-%m-%d %H:%M UTC'); orpf $(git -C "$ROOT" rev-parse --short HEAD), Release build; load average $LOAD_START at the start, $LOAD_END at the end (the machine is shared with other builds and tests: wall times are high and uneven, CPU times say more)."
  echo
  echo "Samples: \`orpf-make-sample\` (32-bit positions, sparse: a few MB really written). Extra disk: \`du\` of the work folder after the command less before it (the copy's output is sparse where the input's zeros deflate to little)."
  echo
  echo "| Sample | Command | Runs | Median wall s | Median CPU s | Extra disk | × copy wall |"
  echo "|---|---|---|---|---|---|---|"
  printf '%s\n' "${rows[@]}"
} > "$section"
put_section "In-place repair" "$section" "$RESULTS"
cat "$section"
