#!/usr/bin/env bash
# Fills a seed directory for the fuzz target: the generated one-instruction
# programs, plus the seed programs of fuzz/seeds/ (loops whose variables
# change kind, calls through the stack, element traffic), every program test,
# kept finding (tests/regression/), assembler case and example, assembled
# when the assembler is built (the cases with includes carry version 2 debug
# sections).
#   fuzz/seed.sh OUT_DIR [BIN_DIR]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
out=$1
bindir=${2:-$root/build/bin}
mkdir -p "$out"
python3 "$here/make_seeds.py" "$root/engine/opcodes.def" "$out"
if [ -x "$bindir/assemble" ]; then
  n=0
  while IFS= read -r -d '' src; do
    rel=${src#"$root/"}
    name=$(echo "${rel%.tasm}" | tr '/' '_')
    if "$bindir/assemble" "$src" -o "$out/prog-$name.bin" 2>/dev/null; then n=$((n + 1)); fi
  done < <(find "$root/tests/programs" "$root/tests/regression" "$here/seeds" "$root/tests/asm/cases" "$root/examples" \
    -name '*.tasm' -print0)
  cp "$root"/tests/regression/*.bin "$out"/ 2>/dev/null || true
  echo "$n program tests and findings assembled into $out"
else
  echo "no assembler at $bindir/assemble: generated seeds only"
fi
