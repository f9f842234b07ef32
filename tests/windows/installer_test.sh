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
  if "$@"; then pass "$what"; else fail "$what"; return 1; fi
}

CLASSES='HKEY_CURRENT_USER\Software\Classes'
PROGID=orpf.ProjectFile
UNINSTALL='HKEY_CURRENT_USER\Software\Microsoft\Windows\CurrentVersion\Uninstall\orpf'
KEYS=("$CLASSES\\.orpf" "$CLASSES\\$PROGID" "$CLASSES\\SystemFileAssociations\\.orpf" "$UNINSTALL")
# The registry is read from one export of the user's keys per look (each
# start of a Wine program costs seconds on a busy machine).
registry=""
export_registry() {
  registry="$work/user-$1.reg"
  wine reg export HKEY_CURRENT_USER "$registry" /y >/dev/null 2>&1 ||
    { echo "installer_test: wine reg export failed" >&2; exit 1; }
}
# reg_value KEY [VALUE]: a string value's data (no VALUE: the default value),
# nothing when the key or the value is missing; key_exists KEY: the key is
# in the export.
reg_read() {
  python3 - "$registry" "$@" <<'PY'
import sys
path, key, value = sys.argv[1], sys.argv[2].lower(), sys.argv[3]
name = "@" if value == "@" else f'"{value}"'
section, found = None, False
for line in open(path, encoding="utf-16").read().splitlines():
    if line.startswith("["):
        section = line[1:-1].lower()
        found = found or section == key
    elif value != "" and section == key and line.startswith(name + "="):
        data = line[len(name) + 1:]
        if data.startswith('"'):
            print(data[1:-1].replace('\\"', '"').replace("\\\\", "\\"))
sys.exit(0 if found else 1)
PY
}
reg_value() { reg_read "$1" "${2-@}"; }
key_exists() { reg_read "$1" "" >/dev/null; }
not() { ! "$@"; }
# Wine's drive Z: is the machine's root.
windows_path() { local p="Z:$1"; echo "${p//\//\\}"; }
start_menu_links() {
  find "$WINEPREFIX/drive_c/users" -path '*/Start Menu/Programs/Orvane Project Repair.lnk' 2>/dev/null
}

work=$(mktemp -d "${TMPDIR:-/tmp}/orpf-installer.XXXXXX")
trap 'rm -rf "$work"' EXIT

# An earlier run stopped half-way leaves its keys and shortcut: they would
# hide a fault of this one's uninstaller.
{
  printf 'Windows Registry Editor Version 5.00\r\n'
  for key in "${KEYS[@]}"; do printf '\r\n[-%s]\r\n' "$key"; done
} >"$work/clean.reg"
wine regedit /S "$(windows_path "$work/clean.reg")" >/dev/null 2>&1 || true
start_menu_links | while read -r link; do rm -f "$link"; done

target="$work/Orvane Repair"
win_target=$(windows_path "$target")
echo "installer_test: $(basename "$setup") /S /D=$win_target"

# /D= comes last and is never quoted, spaces and all; wine would quote an
# argument with a space, so cmd starts the installer from a command line as
# typed (from a folder of the test's own, whose name has no space).
cp "$setup" "$work/setup.exe"
wine cmd /c "$(windows_path "$work/setup.exe") /S /D=$win_target" >"$work/setup.log" 2>&1
status=$?
[ $status -eq 0 ] || cat "$work/setup.log"
check "the installer exits with 0 (it gave $status)" [ $status -eq 0 ]
for f in orpf.exe OrvaneRepairProjectFile.exe; do
  check "$f installed as built" cmp -s "$dir/$f" "$target/$f"
done
for f in README.txt copyright.txt uninstall.exe; do
  check "$f installed" test -s "$target/$f"
done
check "the installed command runs: orpf --version names $version" \
  bash -c 'wine "$1" --version 2>/dev/null | tr -d "\r" | grep -qF "$2"' _ "$target/orpf.exe" "$version"
shortcut=$(start_menu_links)
check "Start-menu entry" test -s "$shortcut"
check "the shortcut leads to the window" \
  bash -c 'iconv -f UTF-16LE -t UTF-8 "$1" 2>/dev/null | tr -d "\0" | grep -qF "OrvaneRepairProjectFile.exe" ||
    tr -d "\0" <"$1" | grep -qF "OrvaneRepairProjectFile.exe"' _ "$shortcut"

export_registry installed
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
# The Repair command as Explorer runs it, %1 replaced by a project file's
# path (with a space): the installed command writes REPAIR_<name> beside it.
sample="$work/Project one.orpf"
python3 -c 'import sys, zipfile
with zipfile.ZipFile(sys.argv[1], "w", zipfile.ZIP_DEFLATED) as z:
    z.writestr("scene/one.txt", "take one\n" * 1000)' "$sample"
printf '@%s\r\n' "${repairs//%1/$(windows_path "$sample")}" >"$work/repair.bat"
# pause reads its key from stdin: the end of /dev/null answers it.
wine cmd /c "$(windows_path "$work/repair.bat")" </dev/null >"$work/repair.log" 2>&1
check "Repair on a project file writes a good REPAIR_<name> beside it" python3 2>/dev/null -c 'import sys, zipfile
with zipfile.ZipFile(sys.argv[1]) as z:
    sys.exit(z.testzip() is not None or z.read("scene/one.txt") != b"take one\n" * 1000)' \
  "$work/REPAIR_Project one.orpf" || tr -d '\r' <"$work/repair.log" | sed 's/^/        /' && echo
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
check "the Start-menu entry is gone" test -z "$(start_menu_links)"
export_registry uninstalled
for key in "${KEYS[@]}"; do
  check "no key $key" not key_exists "$key"
done

if [ $failures -gt 0 ]; then
  echo "installer_test: $failures checks failed"
  exit 1
fi
echo "installer_test: passed ($(stat -c %s "$setup") bytes installer)"
