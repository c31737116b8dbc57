# What the shell tests share; each sources it first, with its own arguments:
#   bindir    the folder of the binaries (the script's first argument)
#   here      the script's own folder, where its fixtures lie
#   work      a scratch folder, removed when the script ends
#   fail MSG  says what failed; the script goes on and `finish` ends it
#             with status 1. With fail_fast=1 set before sourcing, the first
#             failure ends the script.
#   finish    status 1 if anything failed
#   assemble FIXTURE [-s]   $here/FIXTURE.tasm -> $work/FIXTURE.bin
#   program NAME [OPTION..] the text on standard input -> $work/NAME.bin
# shellcheck shell=bash
bindir=$1
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
  [ "${fail_fast:-0}" = 1 ] && exit 1
  return 0
}

finish() { [ $failures = 0 ] || exit 1; }

assemble() {
  (cd "$here" && "$bindir/assemble" ${2:-} "$1.tasm" -o "$work/$1.bin") 2>"$work/asm.err" ||
    { cat "$work/asm.err"; fail "assembling $1"; }
}

program() {
  cat >"$work/$1.tasm"
  "$bindir/assemble" "${@:2}" "$work/$1.tasm" -o "$work/$1.bin" || fail "$1: assembly failed"
}
