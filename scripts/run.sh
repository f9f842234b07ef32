#!/usr/bin/env bash
# Sets up, builds and runs orpf with the arguments given, e.g.
#   bash scripts/run.sh repair project.orpf
# Builds the command alone, showing the build's progress on stderr. When
# nothing changed, orpf starts after a tenth of a second or so: setup.sh
# checks the packages only when they or it changed, and the build tool runs
# directly on the existing build folder (it configures again by itself when
# a CMakeLists.txt changed, and rebuilds what a changed source affects).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
dir="$root/build/release"
bash "$root/scripts/setup.sh"
# The build's lines, less those that only say there was nothing to do.
quiet_noop() {
  grep --line-buffered -v -e '^ninja: Entering directory' -e '^\[0/[0-9]*\] Re-checking globbed directories' \
    -e '^ninja: no work to do\.$' -e 'Built target ' || true
}
if [ -f "$dir/build.ninja" ]; then
  ninja -C "$dir" -j"$(nproc)" orpf | quiet_noop >&2
elif [ -f "$dir/Makefile" ]; then
  make -C "$dir" --no-print-directory -j"$(nproc)" orpf | quiet_noop >&2
else
  ORPF_BUILD_TARGET=orpf bash "$root/scripts/build.sh" "$dir" >&2
fi
exec "$dir/tool/orpf" "$@"
