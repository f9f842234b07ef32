#!/usr/bin/env bash
# The Windows part of the tests (scripts/test.sh runs it after the Linux
# part): builds for Windows (scripts/build-windows.sh, which runs the archive
# library's smoke test), then runs under Wine, with one wine server for the
# whole run:
# - the unit tests, unit_tests.exe, by tests/windows/run_unit_tests.py, less
#   what tests/windows/skipped_tests.txt names with its reason;
# - every tests/windows/*_test.sh: the command line end to end
#   (cli_test.sh), the window's, the installer's. Each runs from the work
#   tree's root as `bash tests/windows/NAME_test.sh`, with WINEPREFIX,
#   WINEDEBUG and WINEDLLOVERRIDES set and the server up; status 0 passes.
# Every part runs whatever the others gave; a line of times at the end; the
# exit status is 1 when a part failed.
#   bash scripts/test-windows.sh [--no-build]
# --no-build runs the tests of build/windows as it stands.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
dir=build/windows
start=$(date +%s.%N)
elapsed() { awk -v now="$(date +%s.%N)" -v then="$1" 'BEGIN { printf "%.1f", now - then }'; }

# GoogleTest's sources, built for Windows with the unit tests; and Python
# for the checks of what the programs wrote.
need=()
[ -f /usr/src/googletest/googletest/CMakeLists.txt ] || need+=(googletest)
command -v python3 >/dev/null || need+=(python3)
if [ ${#need[@]} -gt 0 ]; then
  SUDO=$([ "$(id -u)" -eq 0 ] || echo sudo)
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${need[@]}" >/dev/null
fi

# The server of this build's prefix starts first and stays until the end
# (wineserver -k): the programs of every part use it, and no part pays for
# a cold start. build-windows.sh finds it running and uses it.
export WINEPREFIX="$root/$dir/wineprefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
# Wine spells Windows names in the Unix locale's character set: in the C
# locale a name such as "Grüße" cannot be made at all.
export LC_ALL=C.UTF-8
mkdir -p "$WINEPREFIX"
# Wine itself comes with the build's packages: on a fresh machine it is not
# there yet when the server is started (cached, this takes a second).
bash scripts/windows-deps.sh
wineserver -k 2>/dev/null || true
wineserver -p
trap 'wineserver -k 2>/dev/null || true' EXIT
# The prefix's services (winedevice.exe...) start with the first program and
# stay: started by wineboot with nothing open, they hold no test's pipe open
# (a test that reads a program's output through a pipe would wait forever).
wineboot >/dev/null 2>&1 </dev/null

times=()
failed=()
# part NAME COMMAND...: runs it, keeps its time and outcome.
part() {
  local name=$1 began status=0
  shift
  echo "== windows: $name"
  began=$(date +%s.%N)
  "$@" || status=$?
  times+=("$name $(elapsed "$began") s")
  [ "$status" -eq 0 ] || failed+=("$name (status $status)")
  return 0
}

if [ "${1:-}" != --no-build ]; then
  part build bash scripts/build-windows.sh
fi
if [ -f "$dir/tool/unit_tests.exe" ]; then
  part unit_tests python3 tests/windows/run_unit_tests.py "$dir/tool/unit_tests.exe" tests/windows/skipped_tests.txt
else
  failed+=("unit_tests (not built)")
fi
for t in tests/windows/*_test.sh; do
  part "$(basename "$t" .sh)" bash "$t"
done

echo "windows: times: ${times[*]/%/;} total $(elapsed "$start") s"
if [ ${#failed[@]} -gt 0 ]; then
  echo "windows: failed: ${failed[*]}"
  exit 1
fi
echo "windows: every part passed"
