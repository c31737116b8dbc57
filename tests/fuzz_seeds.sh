#!/usr/bin/env bash
# The fuzz target's seed corpus (fuzz/seed.sh: a program for every
# instruction form, the seed programs, every program test, kept finding,
# assembler case and example) replayed through the harness (fuzz_replay):
# each program under the interpreter and the native tier, which must agree
# on output, end and the machine left, with no budget and under one. So the
# tiers are compared on every build, those under emulation included.
#   fuzz_seeds.sh BIN_DIR
set -u
bindir=$1
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$here/../fuzz/seed.sh" "$work/seeds" "$bindir" >/dev/null || { echo "FAIL: the seeds could not be made"; exit 1; }
"$bindir/fuzz_replay" "$work/seeds" >"$work/log" 2>&1 || { grep -v '^replayed ' "$work/log" | head -n 40; echo "FAIL: a seed's replay"; exit 1; }
echo "$(grep -c '^replayed ' "$work/log") seeds replayed"
