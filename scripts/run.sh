#!/usr/bin/env bash
# Sets up, builds and runs orpf with the arguments given, e.g.
#   bash scripts/run.sh repair project.orpf
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bash "$root/scripts/setup.sh"
bash "$root/scripts/build.sh" "$root/build/release" >/dev/null
exec "$root/build/release/tool/orpf" "$@"
