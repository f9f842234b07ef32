#!/usr/bin/env bash
# Times orpf repair --salvage, with and without --keep-damaged, on the
# hostile archives in tests/fixtures/hostile/ whose streams are costly to
# decode, and writes a "## Hostile salvage: decoder budgets" section at the
# end of bench/results.md (in place of the one there). Each run must end in
# a few seconds: the decoding done for the scan and for keeping damaged
# entries is bounded by a small multiple of the file's size.
#
#   bz_shared_2000   2000 headers whose data all lead to one bzip2 stream
#   bz_keep_20       20 cut-off bzip2 streams of flag bit 3, no size
#   hostile_m12_1mb  1 MB of cut-off bzip2 streams that decode without end
#   hostile_m93_1mb  the same in Zstandard
#   hostile_m14_1mb  the same in LZMA
#
# usage: bench/hostile_salvage.sh [--build DIR] [--before ORPF] [--runs N] [--work DIR]
# --before ORPF also times another build of orpf (the one before a change)
# and gives its rows first. TIMEOUT bounds each run in seconds (default 300).
set -uo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BENCH=$ROOT/bench
BUILD=$ROOT/build/release
BEFORE=
RUNS=1
WORK=
while [ $# -gt 0 ]; do
  case $1 in
    --build) BUILD=$2; shift ;;
    --before) BEFORE=$2; shift ;;
    --runs) RUNS=$2; shift ;;
    --work) WORK=$2; shift ;;
    -h|--help) sed -n '2,17p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "hostile_salvage.sh: unknown argument $1" >&2; exit 2 ;;
  esac
  shift
done
[ -n "$WORK" ] || WORK=$(mktemp -d)
WORK=$(mkdir -p "$WORK" && cd "$WORK" && pwd)
ORPF=$BUILD/tool/orpf
[ -x "$ORPF" ] || cmake --build "$BUILD" -j2 --target orpf >/dev/null || exit 1
H=$ROOT/tests/fixtures/hostile
T=$WORK/scratch
LOGS=$WORK/logs
rm -rf "$T" "$LOGS"; mkdir -p "$T" "$LOGS"

source "$BENCH/lib.sh"
INPUTS=(bz_shared_2000 bz_keep_20 hostile_m12_1mb hostile_m93_1mb hostile_m14_1mb)
BUILDS=(after)
declare -A BIN=([after]=$ORPF)
if [ -n "$BEFORE" ]; then
  BUILDS=(before after)
  BIN[before]=$BEFORE
fi
MODES=(salvage keep)
declare -A FLAGS=([salvage]="--salvage" [keep]="--salvage --keep-damaged")

for ((round = 1; round <= RUNS; round++)); do
  for b in "${BUILDS[@]}"; do
    for in in "${INPUTS[@]}"; do
      for m in "${MODES[@]}"; do
        id=$b.$in.$m
        cp "$H/$in.zip" "$T/$in.orpf"
        # shellcheck disable=SC2086
        run "$id" timeout "${TIMEOUT:-300}" "${BIN[$b]}" repair --force ${FLAGS[$m]} -o "$T/out.orpf" "$T/$in.orpf"
        rm -f "$T/out.orpf" "$T/out.orpf.partial"
      done
    done
  done
done

summary() {  # the salvage's summary line (to its first ';' when it fails), or how it ended
  local line; line=$(grep -E '^(Recovered|orpf:)' "$LOGS/$1.err" | tail -n 1)
  case $line in orpf:*) line=${line%%;*} ;; esac
  [ "${RC[$1]}" -eq 124 ] && line="stopped after ${TIMEOUT:-300} s"
  echo "exit ${RC[$1]}: ${line:-no message}"
}
SLOW=0
{
  echo "## Hostile salvage: decoder budgets"
  echo
  echo "Machine: $(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n 1), $(nproc) cores; $(date -u '+%Y-%m-%d %H:%M UTC'); orpf $(git -C "$ROOT" rev-parse --short HEAD 2>/dev/null)$(git -C "$ROOT" diff --quiet HEAD 2>/dev/null || echo '+changes'); load average $(cut -d' ' -f1-3 /proc/loadavg)."
  echo
  echo "\`orpf repair --salvage\` and \`--salvage --keep-damaged\` on the archives of \`tests/fixtures/hostile/\` whose streams decode slowly or without end (\`bench/hostile_salvage.sh\`); each must end in a few seconds. \"before\": the build before the scan and keep-damaged budgets counted the decoders' work."
  echo
  echo "| Build | Input | Size KB | Command | Runs | Median s | Median CPU s | Peak RSS MiB | Outcome |"
  echo "|---|---|---|---|---|---|---|---|---|"
  for b in "${BUILDS[@]}"; do
    for in in "${INPUTS[@]}"; do
      for m in "${MODES[@]}"; do
        id=$b.$in.$m
        echo "| $b | $in | $(( $(stat -c %s "$H/$in.zip") / 1000 )) | \`${FLAGS[$m]}\` | $RUNS | $(median "${TIMES[$id]}") | $(median "${CPUS[$id]}") | $(mib "${RSS[$id]:-0}") | $(summary "$id") |"
        [ "$b" = after ] && awk -v s="$(median "${CPUS[$id]}")" 'BEGIN { exit !(s >= 5) }' && SLOW=1
      done
    done
  done
} > "$T/section.md"
put_section "Hostile salvage: decoder budgets" "$T/section.md" "$BENCH/results.md"
cat "$T/section.md"
[ $SLOW -eq 0 ]
