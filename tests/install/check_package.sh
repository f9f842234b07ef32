#!/usr/bin/env bash
# Checks a Debian package of orpf:
#   check_package.sh DEB VERSION
#   check_package.sh --cpack CPACK BUILD_DIR VERSION   (makes the package of
#                                 that build in a temporary folder first)
# Its name and version; a man page for every program; the man pages and
# the changelog compressed with
# gzip -9n (no name or time stored) and the changelog's latest entry of
# this version; the copyright file in Debian's machine-readable format with
# a License paragraph for each licence it names; then lintian, whose errors
# fail the check (its warnings are shown). Without lintian that step is
# said to be skipped. Every failure is reported; the check fails at the end.
set -uo pipefail
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
if [ "$1" = --cpack ]; then
  cpack=$2 build=$3 version=$4
  "$cpack" --config "$build/CPackConfig.cmake" -G DEB -B "$work/out" >"$work/cpack.log" 2>&1 ||
    { cat "$work/cpack.log" >&2; echo "FAIL: cpack cannot make the package" >&2; exit 1; }
  deb=$(echo "$work"/out/orpf_*.deb)
  [ -f "$deb" ] || { echo "FAIL: cpack made no orpf_*.deb" >&2; exit 1; }
else
  deb=$1 version=$2
fi

tree=$work/tree
mkdir "$tree"
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

dpkg-deb -x "$deb" "$tree" || { echo "FAIL: dpkg-deb cannot unpack $deb" >&2; exit 1; }
[ "$(dpkg-deb -f "$deb" Package)" = orpf ] || fail "the package is named '$(dpkg-deb -f "$deb" Package)'"
[ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "the package's version is '$(dpkg-deb -f "$deb" Version)', not $version"

doc=usr/share/doc/orpf
# gzip -9n: no file name (flag byte 0) and no time (bytes 4 to 7 zero);
# the best compression is flagged in the extra-flags byte (2).
for file in usr/share/man/man1/orpf.1.gz "$doc/changelog.gz"; do
  if [ ! -f "$tree/$file" ]; then
    fail "not in the package: $file"
    continue
  fi
  header=$(od -An -tx1 -N10 "$tree/$file" | tr -d ' \n')
  [[ $header == 1f8b0800000000000203 ]] ||
    fail "$file is not compressed with gzip -9n (header $header)"
  gzip -t "$tree/$file" || fail "$file is no intact gzip stream"
done
[ ! -e "$tree/usr/share/man/man1/orpf.1" ] || fail "the man page is also there uncompressed"
# Every program has its page (lintian's no-manual-page), compressed the same way.
for program in "$tree"/usr/bin/*; do
  page=usr/share/man/man1/$(basename "$program").1.gz
  if [ -f "$tree/$page" ]; then
    [[ $(od -An -tx1 -N10 "$tree/$page" | tr -d ' \n') == 1f8b0800000000000203 ]] ||
      fail "$page is not compressed with gzip -9n"
  else
    fail "$(basename "$program") has no man page ($page)"
  fi
done
if [ -f "$tree/$doc/changelog.gz" ]; then
  latest=$(gzip -dc "$tree/$doc/changelog.gz" | head -n 1)
  [[ $latest == "orpf ($version) "* ]] || fail "the changelog's latest entry is '$latest', not of version $version"
fi

copyright=$tree/$doc/copyright
if [ -f "$copyright" ]; then
  python3 - "$copyright" <<'PY' || fail "the copyright file is not in the machine-readable format"
import re, sys
text = open(sys.argv[1], encoding="utf-8").read()
paragraphs = [p for p in re.split(r"\n\s*\n", text.strip()) if p]
def fields(p):
    out, key = {}, None
    for line in p.split("\n"):
        if line[:1] in (" ", "\t"):
            assert key, line
            out[key] += "\n" + line
        else:
            key, _, value = line.partition(":")
            assert _ and key and " " not in key, line
            out[key] = value.strip()
    return out
header, *rest = map(fields, paragraphs)
assert header.get("Format") == "https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/", header
assert header.get("Upstream-Name") == "orpf", header
files = [p for p in rest if "Files" in p]
assert files and files[0]["Files"] == "*", "no Files: * paragraph first"
texts = {p["License"].split("\n")[0].strip() for p in rest if "Files" not in p and "\n" in p["License"]}
for p in files:
    assert p.get("Copyright"), p
    name = p["License"].split("\n")[0].strip()
    assert name in texts or "\n" in p["License"], "no text for licence " + name
PY
else
  fail "not in the package: $doc/copyright"
fi

if command -v lintian >/dev/null; then
  # lintian warns that it runs as root; the tags are what counts.
  report=$(lintian --fail-on error "$deb" 2>&1)
  status=$?
  tags=$(grep -E '^[EWIP]: ' <<<"$report")
  [ -z "$tags" ] || echo "$tags"
  [ "$status" -eq 0 ] || fail "lintian finds $(grep -c '^E: ' <<<"$report") error(s), listed above (exit $status)"
else
  echo "skipped: lintian is not installed" >&2
fi

[ "$failures" -eq 0 ] || { echo "$failures check(s) failed" >&2; exit 1; }
echo "$(basename "$deb") checked"
