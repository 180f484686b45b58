#!/usr/bin/env bash
# The Wine prefix the Windows tests run in (tests/wine-env) keeps them away from the real home:
# its home folder is its own, the Windows user folders are real folders inside the prefix rather
# than links out of it, and the Trash folders Wine's Recycle Bin needs exist.
set -uo pipefail

wine_env="$(cd "$(dirname "$0")/.." && pwd)/wine-env"
real_home=$HOME
"$wine_env" prepare || exit 1
eval "$("$wine_env" env)"
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

case $HOME in
  "$real_home" | "$real_home"/*) fail "the prefix's home $HOME is the real home" ;;
esac
users=("$WINEPREFIX"/drive_c/users/*)
[ -d "${users[0]}" ] || fail "no user folders in $WINEPREFIX"
for user in "${users[@]}"; do
  [ "$(basename "$user")" = Public ] && continue
  for dir in Desktop Documents Downloads Music Pictures Videos; do
    if [ -L "$user/$dir" ]; then
      fail "$user/$dir links to $(readlink "$user/$dir")"
    elif [ ! -d "$user/$dir" ]; then
      fail "$user/$dir is missing"
    fi
  done
done
for dir in files info; do
  [ -d "$XDG_DATA_HOME/Trash/$dir" ] || fail "$XDG_DATA_HOME/Trash/$dir is missing"
done

if [ $failures -gt 0 ]; then exit 1; fi
echo "PASS"
