#!/usr/bin/env bash
# One regression test: NAME.tasm is assembled, NAME.bin taken as it is, and
# the program file is replayed through the fuzz harness (fuzz_replay), which
# fails on a crash, a sanitizer report or memory not given back.
#   replay.sh BIN_DIR FILE
set -u
bindir=$1
src=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
case "$src" in
  *.tasm)
    "$bindir/assemble" "$src" -o "$work/a.bin" || { echo "FAIL: assembly failed"; exit 1; }
    file=$work/a.bin ;;
  *) file=$src ;;
esac
exec "$bindir/fuzz_replay" "$file"
