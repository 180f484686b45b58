#!/usr/bin/env bash
# scripts/build-windows-deps reads Debian's sources through a private copy of the machine's apt
# sources with deb-src added (both formats, and nothing but the files apt itself would read), and
# never empties a folder that is not a sysroot it made.
set -uo pipefail

root="$(cd "$(dirname "$0")/../.." && pwd)"
etc=$(mktemp -d)
trap 'rm -rf "$etc"' EXIT
mkdir -p "$etc/sources.list.d"
cat >"$etc/sources.list" <<'LIST'
# the main archive
deb [arch=amd64 signed-by=/usr/share/keyrings/k.gpg] http://mirror.test/debian bookworm main
  deb http://mirror.test/debian-security bookworm-security main
deb-src http://mirror.test/debian bookworm contrib
LIST
cat >"$etc/sources.list.d/debian.sources" <<'SOURCES'
Types: deb
URIs: http://mirror.test/debian
Suites: bookworm bookworm-updates
Components: main

types: deb
URIs: http://mirror.test/other
Suites: bookworm
Components: main
Enabled: no
SOURCES
echo "deb http://mirror.test/extra bookworm main" >"$etc/sources.list.d/extra.list"
echo "deb http://mirror.test/off bookworm main" >"$etc/sources.list.d/off.list.disabled"

want='# sources.list
deb [arch=amd64 signed-by=/usr/share/keyrings/k.gpg] http://mirror.test/debian bookworm main
deb-src [arch=amd64 signed-by=/usr/share/keyrings/k.gpg] http://mirror.test/debian bookworm main
deb http://mirror.test/debian-security bookworm-security main
deb-src http://mirror.test/debian-security bookworm-security main
# sources.list.d/debian.sources
Types: deb deb-src
URIs: http://mirror.test/debian
Suites: bookworm bookworm-updates
Components: main

Types: deb deb-src
URIs: http://mirror.test/other
Suites: bookworm
Components: main
Enabled: no
# sources.list.d/extra.list
deb http://mirror.test/extra bookworm main
deb-src http://mirror.test/extra bookworm main'

failures=0
got=$(BREVANTO_APT_ETC="$etc" "$root/scripts/build-windows-deps" --print-sources)
if [ "$got" != "$want" ]; then
  echo "FAIL: the private sources differ from what was wanted:"
  diff <(echo "$want") <(echo "$got")
  failures=$((failures + 1))
fi

mkdir -p "$etc/not-a-sysroot"
echo "keep" >"$etc/not-a-sysroot/notes.txt"
out=$("$root/scripts/build-windows-deps" "$etc/not-a-sysroot" 2>&1)
status=$?
if [ $status -ne 1 ] || ! grep -q "is not empty and is not a sysroot" <<<"$out" ||
  [ "$(cat "$etc/not-a-sysroot/notes.txt" 2>/dev/null)" != keep ]; then
  echo "FAIL: a folder with other files in it was not refused untouched (status $status): $out"
  failures=$((failures + 1))
fi

if [ $failures -gt 0 ]; then exit 1; fi
echo "PASS"
