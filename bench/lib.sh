# Shared by the benchmark scripts that time commands in rounds (sourced).
# The caller sets T (scratch folder) and LOGS (log folder).

# run ID CMD...: one run; adds its wall seconds to TIMES[ID] and its CPU
# seconds (user and system) to CPUS[ID], keeps the largest peak RSS (KiB)
# in RSS[ID] and the exit code in RC[ID]; returns 0. Output goes to the
# logs. On a machine that others share, the CPU seconds say more than the
# wall time.
declare -A TIMES CPUS RSS RC
run() {
  local id=$1 t0 t1 rss cpu rc wall; shift
  t0=$EPOCHREALTIME
  /usr/bin/time -f '%M %U %S' -o "$T/rss" "$@" >"$LOGS/$id.out" 2>"$LOGS/$id.err" </dev/null
  rc=$?
  t1=$EPOCHREALTIME
  read -r rss cpu < <(tail -n 1 "$T/rss" 2>/dev/null | awk '{ printf "%d %.2f", $1, $2 + $3 }')
  [[ $rss =~ ^[0-9]+$ ]] || rss=0
  wall=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f", b - a }')
  TIMES[$id]+=" $wall"
  CPUS[$id]+=" ${cpu:-0}"
  [ "$rss" -gt "${RSS[$id]:-0}" ] && RSS[$id]=$rss
  RC[$id]=$rc
  printf '%-16s %6.2f s, CPU %6.2f s, %4d MiB, exit %d\n' "$id" "$wall" "${cpu:-0}" $(( rss / 1024 )) "$rc" >&2
}

# median "V1 V2 ...": the median, two decimals; nothing for no values.
median() { printf '%s\n' $1 | sort -g | awk '{ v[NR] = $1 } END { if (NR == 0) exit; printf "%.2f", NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
mib() { awk -v k="${1:-0}" 'BEGIN { printf "%.0f", k / 1024 }'; }

# put_section HEADING SECTION RESULTS: SECTION (a file whose first line is
# "## HEADING ...") replaces the section of that heading in RESULTS, or is
# added at its end.
put_section() {
  local heading=$1 section=$2 results=$3
  if [ -f "$results" ]; then
    awk -v h="## $heading" 'index($0, h) == 1 { skip = 1; next } /^## / { skip = 0 } !skip' "$results" > "$T/results.md"
    sed -i -e :a -e '/^\n*$/{$d;N;ba' -e '}' "$T/results.md"  # no blank lines at the end
    { echo; cat "$section"; } >> "$T/results.md"
  else
    cp "$section" "$T/results.md"
  fi
  cp "$T/results.md" "$results"
}
