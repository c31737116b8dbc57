#!/usr/bin/env bash
# Golden disassembly: assembles NAME.tasm, disassembles the program file and
# compares the text with NAME.dis byte for byte. Assembled without the debug
# section, so that the text shows what the bytes alone say (numbers, L<n>).
#   check.sh BIN_DIR NAME.tasm
set -euo pipefail
bin=$1 src=$2
want=${src%.tasm}.dis
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
"$bin/assemble" -s "$src" -o "$tmp/p.bin"
"$bin/disassemble" "$tmp/p.bin" > "$tmp/p.dis"
diff -u "$want" "$tmp/p.dis"
