#!/usr/bin/env bash
# scripts/check-layers passes on the tree as it is and fails on each kind of fault planted in a
# copy of it: an OS header, a POSIX call, an include against the layer order, and a header for
# tests included by the program.
set -uo pipefail

root="$(cd "$(dirname "$0")/../.." && pwd)"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
mkdir -p "$work/base/scripts"
cp -r "$root/src" "$root/tests" "$work/base/"
cp "$root/scripts/check-layers" "$work/base/scripts/"

# expect NAME STATUS PATTERN PLANT_FILE PLANT_TEXT: plants PLANT_TEXT at the top of PLANT_FILE in a
# fresh copy, runs the check, and wants its exit status and a line matching PATTERN.
expect() {
  local name=$1 status=$2 pattern=$3 file=$4 text=$5 out got
  # A linked copy: planting replaces the one file, never the original behind the link.
  rm -rf "$work/tree" && cp -al "$work/base" "$work/tree"
  if [ -n "$file" ]; then
    { printf '%s\n' "$text"; cat "$work/tree/$file"; } > "$work/tree/$file.new"
    mv "$work/tree/$file.new" "$work/tree/$file"
  fi
  out=$("$work/tree/scripts/check-layers" "$work/tree/src" 2>&1)
  got=$?
  if [ "$got" -ne "$status" ] || ! grep -qE "$pattern" <<<"$out"; then
    echo "FAIL $name: wanted status $status and /$pattern/, got status $got:"
    echo "$out"
    failures=$((failures + 1))
  else
    echo "ok   $name"
  fi
}

expect "clean tree" 0 "nothing outside src/platform" "" ""
expect "OS header in store" 1 "src/store/schema.cpp:1: the OS is used outside src/platform: #include <unistd.h>" \
  src/store/schema.cpp "#include <unistd.h>"
expect "Windows header in web" 1 "src/web/server.cpp:1: .*<windows.h>" \
  src/web/server.cpp "#include <windows.h>"
expect "POSIX call in files" 1 "src/files/mover.cpp:1: .*lstat" \
  src/files/mover.cpp "static bool Gone(const char* p) { struct stat st; return lstat(p, &st) != 0; }"
expect "errno constant in sorting" 1 "src/sorting/sorter.cpp:1: .*EXDEV" \
  src/sorting/sorter.cpp "static const int kCrossDevice = EXDEV;"
expect "call named in a comment only" 0 "nothing outside src/platform" \
  src/store/schema.cpp "// Unlike lstat(), this follows links."
expect "OS header in a test not on the allow-list" 1 "tests/store/queue_test.cpp:1: .*<sys/stat.h>" \
  tests/store/queue_test.cpp "#include <sys/stat.h>"
expect "OS header in the platform layer" 0 "nothing outside src/platform" \
  src/platform/lan.cpp "#include <unistd.h>"
expect "include against the layer order" 1 "store/schema.cpp:1: store includes from web, a layer above it" \
  src/store/schema.cpp '#include "web/server.h"'
expect "the web layer includes the agent" 1 "web/server.cpp:1: web includes from agent, a layer above it" \
  src/web/server.cpp '#include "agent/agent.h"'
expect "the program includes a header for tests" 1 \
  "files/mover.cpp:1: the program includes a header for tests: #include \"files/mover_testing.h\"" \
  src/files/mover.cpp '#include "files/mover_testing.h"'
expect "a test includes a header for tests" 0 "no header for tests is included by the program" \
  tests/files/paths_test.cpp '#include "files/mover_testing.h"'

exit $((failures > 0))
