#!/usr/bin/env bash
# Installs the Windows installer silently under Wine, checks what it put in
# place, uninstalls silently and checks that nothing is left:
#   installer_test.sh [DIR]        (default build/windows, as build-windows.sh left it)
# Runs in DIR's Wine prefix (DIR/wineprefix) with the server of the run, into
# a new folder whose name has a space (the commands' quoting is tested too).
# Exit status 0 when every check holds, 1 otherwise (each failure named).
set -uo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
dir="$(realpath -m "${1:-$root/build/windows}")"
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$dir/CMakeCache.txt" 2>/dev/null)
setup=$dir/orpf-setup-$version.exe
if [ -z "$version" ] || [ ! -f "$setup" ]; then
  echo "installer_test: no installer orpf-setup-<version>.exe in $dir: run scripts/build-windows.sh first" >&2
  exit 1
fi

# winemenubuilder would mirror the Start-menu entry into this machine's own
# desktop menus: it is kept off.
export WINEPREFIX="$dir/wineprefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
mkdir -p "$WINEPREFIX"
wineserver -p60 || [ $? -eq 2 ]
[ -f "$WINEPREFIX/system.reg" ] || wineboot --init >/dev/null 2>&1

failures=0
pass() { echo "  ok    $1"; }
fail() { echo "  FAIL  $1"; failures=$((failures + 1)); }
check() {  # check DESCRIPTION COMMAND...
  local what=$1
  shift
  if "$@"; then pass "$what"; else fail "$what"; fi
}

CLASSES='HKCU\Software\Classes'
PROGID=orpf.ProjectFile
UNINSTALL='HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\orpf'
KEYS=("$CLASSES\\.orpf" "$CLASSES\\$PROGID" "$CLASSES\\SystemFileAssociations\\.orpf" "$UNINSTALL")
# The value's data as `reg query` shows it ("    NAME    REG_SZ    DATA").
reg_value() {  # reg_value KEY [VALUE]  (no VALUE: the default value)
  local args=(/ve)
  [ $# -gt 1 ] && args=(/v "$2")
  wine reg query "$1" "${args[@]}" 2>/dev/null | tr -d '\r' |
    sed -n 's/^ \{4\}.* \{4\}REG_[A-Z_]* \{4\}//p' | head -1
}
key_exists() { wine reg query "$1" >/dev/null 2>&1; }
windows_path() { wine winepath -w "$1" 2>/dev/null | tr -d '\r'; }
start_menu() {  # the current user's Start-menu programs folder, as a Linux path
  local programs
  programs=$(wine cmd /c echo '%APPDATA%' 2>/dev/null | tr -d '\r')
  echo "$(wine winepath -u "$programs" 2>/dev/null | tr -d '\r')/Microsoft/Windows/Start Menu/Programs"
}
shortcut="$(start_menu)/Orvane Project Repair.lnk"

# An earlier run stopped half-way leaves its keys: they would hide a fault of
# this one's uninstaller.
for key in "${KEYS[@]}"; do
  wine reg delete "$key" /f >/dev/null 2>&1 || true
done
rm -f "$shortcut"

work=$(mktemp -d "${TMPDIR:-/tmp}/orpf-installer.XXXXXX")
trap 'rm -rf "$work"' EXIT
target="$work/Orvane Repair"
win_target=$(windows_path "$target")
echo "installer_test: $(basename "$setup") /S /D=$win_target"

# /D= comes last and is never quoted, spaces and all; wine would quote an
# argument with a space, so cmd starts the installer from a command line as
# typed (from a folder of the test's own, whose name has no space).
cp "$setup" "$work/setup.exe"
wine cmd /c "$(windows_path "$work/setup.exe") /S /D=$win_target"
status=$?
check "the installer exits with 0 (it gave $status)" [ $status -eq 0 ]
for f in orpf.exe OrvaneRepairProjectFile.exe; do
  check "$f installed as built" cmp -s "$dir/$f" "$target/$f"
done
for f in README.txt copyright.txt uninstall.exe; do
  check "$f installed" test -s "$target/$f"
done
check "the installed command runs: orpf --version names $version" \
  bash -c 'wine "$1" --version 2>/dev/null | tr -d "\r" | grep -qF "$2"' _ "$target/orpf.exe" "$version"
check "Start-menu entry" test -s "$shortcut"
check "the shortcut leads to the window" \
  bash -c 'iconv -f UTF-16LE -t UTF-8 "$1" 2>/dev/null | tr -d "\0" | grep -qF "OrvaneRepairProjectFile.exe" ||
    tr -d "\0" <"$1" | grep -qF "OrvaneRepairProjectFile.exe"' _ "$shortcut"

window="$win_target\\OrvaneRepairProjectFile.exe"
check ".orpf is a $PROGID" [ "$(reg_value "$CLASSES\\.orpf")" = "$PROGID" ]
check ".orpf offers $PROGID under Open with" key_exists "$CLASSES\\.orpf\\OpenWithProgids"
opens=$(reg_value "$CLASSES\\$PROGID\\shell\\open\\command")
check "$PROGID opens in the window: $opens" [ "$opens" = "\"$window\" \"%1\"" ]
check "$PROGID has the window's icon" [ "$(reg_value "$CLASSES\\$PROGID\\DefaultIcon")" = "\"$window\",0" ]
repair_key="$CLASSES\\SystemFileAssociations\\.orpf\\shell\\repair"
check "Repair in the context menu of .orpf" [ "$(reg_value "$repair_key")" = "Repair" ]
repairs=$(reg_value "$repair_key\\command")
check "Repair runs orpf repair in a console that stays open: $repairs" \
  bash -c '[[ $1 == *"cmd.exe\" /c \"\"$2\\orpf.exe\" repair \"%1\" & pause\"" ]]' _ "$repairs" "$win_target"
check "uninstall entry: version $version" [ "$(reg_value "$UNINSTALL" DisplayVersion)" = "$version" ]
check "uninstall entry: the uninstaller" \
  [ "$(reg_value "$UNINSTALL" QuietUninstallString)" = "\"$win_target\\uninstall.exe\" /S" ]

# A file of the user's own in the folder would stop it from going: none is.
echo "installer_test: uninstall.exe /S"
wine "$target/uninstall.exe" /S
status=$?
check "the uninstaller exits with 0 (it gave $status)" [ $status -eq 0 ]
# The uninstaller runs from a copy of itself in the temporary folder, so that
# it can remove itself: it may still be at work when `wine` returns.
for _ in $(seq 60); do
  [ -e "$target" ] || break
  sleep 1
done
check "the installation folder is gone" test ! -e "$target"
check "the Start-menu entry is gone" test ! -e "$shortcut"
for key in "${KEYS[@]}"; do
  check "no key $key" bash -c '! wine reg query "$1" >/dev/null 2>&1' _ "$key"
done

if [ $failures -gt 0 ]; then
  echo "installer_test: $failures checks failed"
  exit 1
fi
echo "installer_test: passed ($(stat -c %s "$setup") bytes installer)"
