#!/usr/bin/env bash
# Installs the build into a temporary prefix and checks what lands there:
#   check_install.sh CMAKE BUILD_DIR VERSION WITH_WINDOW(0|1)
# The command runs; the man page (installed compressed) names every
# subcommand and option that the command's --help lists, and renders without
# warnings (groff, man); the copyright file and the changelog are there; the MIME
# package is well-formed and maps *.orpf (update-mime-database); with the
# window: its man page renders, its desktop entry validates (desktop-file-validate), starts the
# installed program with the file and declares the installed MIME type, and
# the icon it names is installed. Tools that are missing are said so and
# skipped; every other failure is reported, and the test fails at the end.
set -uo pipefail
cmake=$1 build=$2 version=$3 window=$4

prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
need() { [ -e "$prefix/$1" ] || fail "not installed: $1"; }

"$cmake" --install "$build" --prefix "$prefix" >/dev/null || { echo "FAIL: cmake --install" >&2; exit 1; }

orpf="$prefix/bin/orpf"
man="$prefix/orpf.1"
mime="$prefix/share/mime/packages/orpf-project.xml"
need bin/orpf
need share/man/man1/orpf.1.gz
need share/mime/packages/orpf-project.xml
need share/doc/orpf/copyright
need share/doc/orpf/changelog.gz
[ "$failures" -eq 0 ] || exit 1
# The page as man reads it, for the checks below.
gzip -dc "$prefix/share/man/man1/orpf.1.gz" >"$man" || fail "the man page is no intact gzip stream"

out=$("$orpf" --version) || fail "orpf --version exits $?"
[ "$out" = "orpf $version" ] || fail "orpf --version prints '$out', not 'orpf $version'"

# The man page against the command's own help: every subcommand, and every
# option of each, appears in the page (written there as \-\-name).
grep -q "^\.TH ORPF 1 \"[^\"]*\" \"orpf $version\"" "$man" || fail "the man page's title does not carry version $version"
for section in NAME SYNOPSIS DESCRIPTION '"EXIT STATUS"' ENVIRONMENT FILES EXAMPLES; do
  grep -q "^\.SH $section\$" "$man" || fail "the man page has no section $section"
done
subcommands=$("$orpf" --help | sed -n '/^Subcommands:/,$p' | awk 'NR > 1 && NF {print $1}')
[ -n "$subcommands" ] || fail "orpf --help lists no subcommands"
for sub in $subcommands; do
  grep -q "^\.SS \"$sub " "$man" || fail "the man page does not describe '$sub'"
  options=$("$orpf" "$sub" --help | grep -oE '^ +-[-a-zA-Z,]+' | tr ',' '\n' | tr -d ' ')
  [ -n "$options" ] || fail "orpf $sub --help lists no options"
  for option in $options; do
    grep -qF -- "${option//-/\\-}" "$man" || fail "the man page does not name '$option' of '$sub'"
  done
done
for status in 0 1 2 3 130; do
  grep -qx "\.B $status" "$man" || fail "the man page's EXIT STATUS lacks $status"
done
grep -q '^\.B TMPDIR$' "$man" || fail "the man page's ENVIRONMENT lacks TMPDIR"
if command -v groff >/dev/null; then
  warnings=$(groff -man -z -ww "$man" 2>&1)
  [ -z "$warnings" ] || fail "groff warns about the man page: $warnings"
else
  echo "skipped: groff is not installed" >&2
fi
if command -v man >/dev/null; then
  warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$man" 2>&1 >/dev/null)
  [ -z "$warnings" ] || fail "man warns about the man page: $warnings"
else
  echo "skipped: man is not installed" >&2
fi

python3 -c 'import sys, xml.etree.ElementTree as E; E.parse(sys.argv[1])' "$mime" || fail "the MIME package is not well-formed XML"
if command -v update-mime-database >/dev/null; then
  mimedir="$prefix/share/mime"
  if update-mime-database "$mimedir" >/dev/null 2>&1; then
    grep -qx '50:application/x-orpf-project:\*\.orpf' "$mimedir/globs2" ||
      fail "update-mime-database maps no *.orpf to application/x-orpf-project: $(grep orpf "$mimedir/globs2")"
    grep -qx 'application/x-orpf-project application/zip' "$mimedir/subclasses" ||
      fail "application/x-orpf-project is not a subclass of application/zip"
  else
    fail "update-mime-database refuses the MIME package: $(update-mime-database "$mimedir" 2>&1)"
  fi
else
  echo "skipped: update-mime-database is not installed" >&2
fi

if [ "$window" = 1 ]; then
  desktop="$prefix/share/applications/OrvaneRepairProjectFile.desktop"
  icon="$prefix/share/icons/hicolor/scalable/apps/OrvaneRepairProjectFile.svg"
  need bin/OrvaneRepairProjectFile
  need share/man/man1/OrvaneRepairProjectFile.1.gz
  need share/applications/OrvaneRepairProjectFile.desktop
  need share/icons/hicolor/scalable/apps/OrvaneRepairProjectFile.svg
  [ -x "$prefix/bin/OrvaneRepairProjectFile" ] || fail "the window's program is not executable"
  if [ -f "$desktop" ]; then
    key() { sed -n "s/^$1=//p" "$desktop"; }
    [ "$(key Exec)" = "OrvaneRepairProjectFile %f" ] || fail "Exec is '$(key Exec)'"
    [ -x "$prefix/bin/$(key Exec | cut -d' ' -f1)" ] || fail "Exec names no installed program"
    [ -f "$prefix/share/icons/hicolor/scalable/apps/$(key Icon).svg" ] || fail "Icon '$(key Icon)' is not installed"
    [ "$(key MimeType)" = "application/x-orpf-project;" ] || fail "MimeType is '$(key MimeType)'"
    grep -q 'type="application/x-orpf-project"' "$mime" || fail "the MIME package does not declare the desktop entry's type"
    [ "$(key Terminal)" = false ] || fail "Terminal is '$(key Terminal)'"
    [ "$(key Type)" = Application ] || fail "Type is '$(key Type)'"
    for k in Name Comment Categories; do [ -n "$(key $k)" ] || fail "the desktop entry has no $k"; done
    if command -v desktop-file-validate >/dev/null; then
      messages=$(desktop-file-validate "$desktop" 2>&1)
      [ $? -eq 0 ] && [ -z "$messages" ] || fail "desktop-file-validate: $messages"
    else
      echo "skipped: desktop-file-validate is not installed" >&2
    fi
  fi
  page="$prefix/share/man/man1/OrvaneRepairProjectFile.1.gz"
  if [ -f "$page" ]; then
    gzip -dc "$page" >"$prefix/window.1" || fail "the window's man page is no intact gzip stream"
    grep -q "^\.TH ORVANEREPAIRPROJECTFILE 1 \"[^\"]*\" \"orpf $version\"" "$prefix/window.1" ||
      fail "the window's man page does not carry version $version"
    if command -v groff >/dev/null; then
      warnings=$(groff -man -z -ww "$prefix/window.1" 2>&1)
      [ -z "$warnings" ] || fail "groff warns about the window's man page: $warnings"
    fi
  fi
  if [ -f "$icon" ]; then
    python3 - "$icon" <<'PY' || fail "the icon is no well-formed SVG with a square viewBox"
import sys, xml.etree.ElementTree as E
root = E.parse(sys.argv[1]).getroot()
assert root.tag == "{http://www.w3.org/2000/svg}svg", root.tag
x, y, w, h = map(float, root.get("viewBox").split())
assert w == h > 0, (w, h)
PY
  fi
fi

[ "$failures" -eq 0 ] || { echo "$failures check(s) failed" >&2; exit 1; }
echo "installed and checked under a temporary prefix"
