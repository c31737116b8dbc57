#!/usr/bin/env bash
# assemble.sh BIN_DIR SOURCE_DIR OUT_DIR NAME...: each NAME.tasm into NAME.bin.
set -eu
bindir=$1 src=$2 out=$3
shift 3
for name in "$@"; do
  "$bindir/assemble" "$src/$name.tasm" -o "$out/$name.bin"
done
