#!/usr/bin/env bash
# Packages a Windows build (scripts/build-windows.sh runs it):
#   package-windows.sh [DIR]        (default build/windows)
# writes into DIR the two programs, orpf.exe and OrvaneRepairProjectFile.exe,
# the installer orpf-setup-<version>.exe (tool/data/windows/installer.nsi,
# made with NSIS) and the portable orpf-<version>-windows-x64.zip (the
# programs, README.txt and copyright.txt in a folder orpf-<version>), and
# checks the zip (tests/windows/check_package.py).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
dir="$(realpath -m "${1:-build/windows}")"
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$dir/CMakeCache.txt")
[ -n "$version" ] || { echo "package-windows: no project version in $dir/CMakeCache.txt" >&2; exit 1; }
command -v makensis >/dev/null || { echo "package-windows: no makensis (Debian's nsis)" >&2; exit 1; }

# The programs where the build left them (not the copies made here, nor
# anything in the Wine prefix).
programs=(orpf.exe OrvaneRepairProjectFile.exe)
for exe in "${programs[@]}"; do
  built=$(find "$dir" -mindepth 2 \( -path "$dir/wineprefix" -o -path "$dir/package" \) -prune \
    -o -type f -name "$exe" -print | head -1)
  [ -n "$built" ] || {
    echo "package-windows: $exe was not built in $dir: the installer and the zip need both programs" >&2
    exit 1
  }
  cp -p "$built" "$dir/$exe"
done

# What is installed; the texts with Windows line ends and a byte-order mark,
# which Notepad before Windows 10 needs to read them as UTF-8.
stage=$dir/package/stage
rm -rf "$stage"
mkdir -p "$stage"
cp -p "${programs[@]/#/$dir/}" "$stage/"
windows_text() { printf '\xef\xbb\xbf'; sed 's/$/\r/' "$@"; }
# The README links to pages under docs/ that the package does not hold: the
# user guide and the Windows page follow it in README.txt.
windows_text README.md docs/user-guide.md docs/windows.md >"$stage/README.txt"
windows_text tool/data/copyright >"$stage/copyright.txt"

# Each file is made under a temporary name and renamed when complete.
setup=$dir/orpf-setup-$version.exe
makensis -V2 -NOCD -DVERSION="$version" -DSTAGE="$stage" -DOUTFILE="$setup.tmp" \
  tool/data/windows/installer.nsi >&2
mv -f "$setup.tmp" "$setup"

zip=$dir/orpf-$version-windows-x64.zip
python3 - "$stage" "$zip.tmp" "orpf-$version" <<'EOF'
import os, sys, zipfile
stage, out, top = sys.argv[1:]
with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED, compresslevel=9) as z:
    for name in sorted(os.listdir(stage)):
        z.write(os.path.join(stage, name), f"{top}/{name}")
EOF
mv -f "$zip.tmp" "$zip"
python3 tests/windows/check_package.py "$zip" "$version" >&2

for f in "${programs[@]/#/$dir/}" "$setup" "$zip"; do
  printf '  %-60s %9d bytes\n' "$f" "$(stat -c %s "$f")"
done
