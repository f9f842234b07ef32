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
# export_registry NAME: the user's keys as lines of "key<TAB>" and
# "key<TAB>value<TAB>data" (keys in lower case; "@" is the default value;
# string data unescaped).
export_registry() {
  local exported="$work/user-$1.reg"
  registry="$work/user-$1.txt"
  wine reg export HKEY_CURRENT_USER "$exported" /y >/dev/null 2>&1 ||
    { echo "installer_test: wine reg export failed" >&2; exit 1; }
  python3 - "$exported" >"$registry" <<'PY'
import sys
key = None
for line in open(sys.argv[1], encoding="utf-16").read().splitlines():
    if line.startswith("["):
        key = line[1:-1].lower()
        print(key + "\t")
    elif key and "=" in line:
        name, data = line.split("=", 1)
        name = name if name == "@" else name[1:-1]
        if data.startswith('"'):
            data = data[1:-1].replace('\\"', '"').replace("\\\\", "\\")
        print(f"{key}\t{name}\t{data}")
PY
}
# reg_value KEY [VALUE]: a value's data (no VALUE: the default value);
# key_exists KEY; value_exists KEY VALUE.
reg_lookup() {
  # from the environment: awk -v would read the backslashes as escapes
  KEY="${1,,}" NAME="$2" awk -F '\t' '
    $1 == ENVIRON["KEY"] && (ENVIRON["NAME"] == "" ? NF == 2 : $2 == ENVIRON["NAME"]) {
      found = 1
      if (ENVIRON["NAME"] != "") print $3
    }
    END { exit !found }' "$registry"
}
reg_value() { reg_lookup "$1" "${2-@}"; }
key_exists() { reg_lookup "$1" "" >/dev/null; }
value_exists() { reg_lookup "$1" "$2" >/dev/null; }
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

# Into a folder whose parent does not exist yet, as %LOCALAPPDATA%\Programs
# does not on a machine where no program installed per user: the uninstaller
# removes both.
target="$work/Programs/Orvane Repair"
win_target=$(windows_path "$target")
echo "installer_test: $(basename "$setup") /S /D=$win_target"

# install_silently FOLDER: the installer's exit status.
# /D= comes last and is never quoted, spaces and all; wine would quote an
# argument with a space, so cmd starts the installer from a command line as
# typed (from a folder of the test's own, whose name has no space).
install_silently() {
  cp "$setup" "$work/setup.exe"
  wine cmd /c "$(windows_path "$work/setup.exe") /S /D=$(windows_path "$1")" >"$work/setup.log" 2>&1
  local status=$?
  [ $status -eq 0 ] || cat "$work/setup.log"
  return $status
}
# uninstall_silently FOLDER: the uninstaller's exit status. It runs from a
# copy of itself in the temporary folder, so that it can remove itself: it
# may still be at work when `wine` returns, until the folder is gone.
uninstall_silently() {
  wine "$1/uninstall.exe" /S
  local status=$?
  for _ in $(seq 60); do
    [ -e "$1" ] || break
    sleep 1
  done
  return $status
}

install_silently "$target"
status=$?
check "the installer exits with 0 (it gave $status)" [ $status -eq 0 ]
for f in orpf.exe OrvaneRepairProjectFile.exe; do
  check "$f installed as built" cmp -s "$dir/$f" "$target/$f"
done
for f in README.txt copyright.txt uninstall.exe; do
  check "$f installed" test -s "$target/$f"
done
check "README.txt is written for those who install it (no build steps)" \
  bash -c 'grep -q "^Uninstalling" "$1" && ! grep -qE "apt-get|scripts/|cmake" "$1"' _ "$target/README.txt"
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

# The window's crash reporter keeps its report under %LOCALAPPDATA%.
local_app_data=$(wine cmd /c echo '%LOCALAPPDATA%' 2>/dev/null | tr -d '\r')
reports=$(winepath -u "$local_app_data\OrvaneRepairProjectFile" 2>/dev/null)
if [ -n "$local_app_data" ] && [ -n "$reports" ]; then
  mkdir -p "$reports" && echo "a report" >"$reports/bugreport.txt" && echo "a picture" >"$reports/screenshot.png"
else
  fail "the folder of %LOCALAPPDATA% (\"$local_app_data\") could not be found"
fi

# A file of the user's own in the folder would stop it from going: none is.
echo "installer_test: uninstall.exe /S"
uninstall_silently "$target"
status=$?
check "the uninstaller exits with 0 (it gave $status)" [ $status -eq 0 ]
check "the installation folder is gone" test ! -e "$target"
check "the folder the installer made for it is gone" test ! -e "$work/Programs"
[ -z "$reports" ] || check "the bug report and its folder are gone" test ! -e "$reports"
check "the Start-menu entry is gone" test -z "$(start_menu_links)"
export_registry uninstalled
for key in "${KEYS[@]}"; do
  check "no key $key" not key_exists "$key"
done

# The application that writes .orpf files owns the extension: the install
# offers the window beside it, and the uninstall gives everything back.
echo "installer_test: again, with .orpf owned by another program"
OTHER=Orvane.Project
set_owner() {
  printf 'Windows Registry Editor Version 5.00\r\n\r\n[%s]\r\n@="%s"\r\n' "$CLASSES\\.orpf" "$1" >"$work/owner.reg"
  wine regedit /S "$(windows_path "$work/owner.reg")" >/dev/null 2>&1
}
set_owner "$OTHER"
# Into a folder that was there before, and stays.
target="$work/Kept/Orvane Repair"
mkdir -p "$work/Kept"
install_silently "$target"
status=$?
check "the installer exits with 0 (it gave $status)" [ $status -eq 0 ]
export_registry beside
check ".orpf stays $OTHER's" [ "$(reg_value "$CLASSES\\.orpf")" = "$OTHER" ]
check ".orpf offers $PROGID under Open with" value_exists "$CLASSES\\.orpf\\OpenWithProgids" "$PROGID"
uninstall_silently "$target"
status=$?
check "the uninstaller exits with 0 (it gave $status)" [ $status -eq 0 ]
check "the folder that was there before stays" test -d "$work/Kept"
export_registry given_back
check ".orpf is still $OTHER's" [ "$(reg_value "$CLASSES\\.orpf")" = "$OTHER" ]
check "no $PROGID under Open with" not key_exists "$CLASSES\\.orpf\\OpenWithProgids"
check "no key $CLASSES\\$PROGID" not key_exists "$CLASSES\\$PROGID"
wine regedit /S "$(windows_path "$work/clean.reg")" >/dev/null 2>&1

if [ $failures -gt 0 ]; then
  echo "installer_test: $failures checks failed"
  exit 1
fi
echo "installer_test: passed ($(stat -c %s "$setup") bytes installer)"
