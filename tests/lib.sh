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
#   emulated      1 when the binaries run under a user-mode emulator (a cross
#                 build's emulated/ folder, which holds the file `emulator`)
#   limited KIB COMMAND...  execs COMMAND (so: in a subshell) with KIB KiB
#                 of address space for the binaries it runs: `ulimit -v KIB`
#                 natively; under the emulator the target's own address space
#                 (QEMU_RESERVED_VA), since a `ulimit -v` would hold qemu as
#                 well, whose own allocations would then fail beside the
#                 machine's
#   stack_limited KIB COMMAND...  execs COMMAND (in a subshell) under
#                 `ulimit -s KIB`; under the emulator also with a target
#                 stack of KIB KiB (QEMU_STACK_SIZE), as qemu gives the target
#                 8 MiB whatever the limit
#   unemulated    a filter: drops the line qemu writes itself when the
#                 target ends by an abort, from what a terminal showed
#                 (emulated/emulate cuts it off a file, but a terminal's
#                 output is gone); natively it passes everything
# shellcheck shell=bash
bindir=$1
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
emulated=0
[ -f "$bindir/emulator" ] && emulated=1

fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
  [ "${fail_fast:-0}" = 1 ] && exit 1
  return 0
}

finish() { [ $failures = 0 ] || exit 1; }

limited() {
  local kib=$1
  shift
  if [ "$emulated" = 1 ]; then
    QEMU_RESERVED_VA=$((kib * 1024)) exec "$@"
  fi
  ulimit -v "$kib" && exec "$@"
}

stack_limited() {
  local kib=$1
  shift
  ulimit -s "$kib" || return 1
  if [ "$emulated" = 1 ]; then
    QEMU_STACK_SIZE=$((kib * 1024)) exec "$@"
  fi
  exec "$@"
}

unemulated() {
  if [ "$emulated" = 1 ]; then
    grep -v '^qemu: uncaught target signal [0-9]* (.*) - core dumped$' || true
  else
    cat
  fi
}

assemble() {
  (cd "$here" && "$bindir/assemble" ${2:-} "$1.tasm" -o "$work/$1.bin") 2>"$work/asm.err" ||
    { cat "$work/asm.err"; fail "assembling $1"; }
}

program() {
  cat >"$work/$1.tasm"
  "$bindir/assemble" "${@:2}" "$work/$1.tasm" -o "$work/$1.bin" || fail "$1: assembly failed"
}
