#!/usr/bin/env bash
# Sets up, builds and runs every test: the optimised build with all tests
# (the end-to-end ones on sparse files of many GiB included), then the unit
# tests again under AddressSanitizer + UndefinedBehaviorSanitizer, then the
# Windows build and its tests under Wine (scripts/test-windows.sh;
# ORPF_TEST_WINDOWS=0 leaves that part out).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
bash scripts/setup.sh

passed=0
# Runs ctest, adds its counts to the total; a failure ends the script.
run_ctest() {
  local log
  log=$(mktemp)
  set +e
  ctest "$@" 2>&1 | tee "$log"
  local rc=${PIPESTATUS[0]}
  set -e
  local total
  total=$(sed -n 's/.*tests passed, [0-9]* tests failed out of \([0-9]*\).*/\1/p' "$log" | tail -n 1)
  rm -f "$log"
  [ "$rc" -eq 0 ] || exit "$rc"
  passed=$((passed + ${total:-0}))
}

echo "== optimised build"
bash scripts/build.sh build/release
run_ctest --test-dir build/release --output-on-failure -j2

echo "== sanitizer build (ASan + UBSan)"
bash scripts/build.sh build/sanitize -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORPF_SANITIZE=ON -DORPF_BUILD_GUI=OFF
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
  run_ctest --test-dir build/sanitize --output-on-failure -j2 -L unit

if [ -x scripts/fuzz.sh ]; then
  echo "== fuzzing"
  bash scripts/fuzz.sh 60000
fi

if [ "${ORPF_TEST_WINDOWS:-1}" != 0 ]; then
  echo "== Windows build, tests under Wine"
  bash scripts/test-windows.sh
fi

echo "tests: $passed passed, 0 failed"
