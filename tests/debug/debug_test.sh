#!/usr/bin/env bash
# Tests of run-debug, run through the real binaries.
#
#   debug_test.sh BINDIR session NAME FIXTURE STATUS [-s]
#       runs FIXTURE.tasm (assembled, -s: stripped) under run-debug with
#       NAME.cmd as standard input; standard output and standard error
#       together must be NAME.out exactly (after the progress lines), and the
#       exit status STATUS
#   debug_test.sh BINDIR same FIXTURE..
#       each program prints the same standard output and ends with the same
#       status under run and under run-debug with `continue`
#   debug_test.sh BINDIR terminal
#       sessions through a real terminal (tmux): prompt, line editing,
#       history, Ctrl-C; skipped when tmux is not installed
set -u
fail_fast=1
source "$(dirname "$0")/../lib.sh"
what=$2
shift 2

progress() { printf 'Initalizing opcodes\nReading file\nRunning code\n'; }

case $what in
session)
  name=$1 fixture=$2 expected_status=$3
  assemble "$fixture" "${4:-}"
  # From the fixtures' folder, where `list` finds the source.
  (cd "$here" && "$bindir/run-debug" "$work/$fixture.bin" <"$here/$name.cmd" >"$work/both" 2>&1)
  status=$?
  { progress; cat "$here/$name.out"; } >"$work/expected"
  cmp -s "$work/expected" "$work/both" || { diff -u "$work/expected" "$work/both" | head -n 60; fail "output differs"; }
  [ "$status" = "$expected_status" ] || fail "exit status $status, expected $expected_status"
  ;;

same)
  for fixture in "$@"; do
    assemble "$fixture"
    (cd "$work" && "$bindir/run" "$fixture.bin" >"$work/run.out" 2>/dev/null </dev/null)
    run_status=$?
    (cd "$work" && echo continue | "$bindir/run-debug" "$fixture.bin" >"$work/debug.out" 2>/dev/null)
    status=$?
    cmp -s "$work/run.out" "$work/debug.out" || fail "$fixture: standard output under run-debug differs"
    [ "$status" = "$run_status" ] || fail "$fixture: run-debug ended with $status, run with $run_status"
  done
  ;;

terminal)
  command -v tmux >/dev/null 2>&1 || { echo "skipped: no tmux"; exit 0; }
  assemble prog
  socket="$work/tmux.sock"
  tm() { tmux -S "$socket" "$@"; }
  trap 'tm kill-server 2>/dev/null; rm -rf "$work"' EXIT
  # A session for one program. Under a heavily loaded machine a fresh tmux
  # server has been seen to go away at once; that is tmux, not the debugger:
  # try again, and skip when it never stays up.
  start() {
    for _ in 1 2 3; do
      tm kill-server 2>/dev/null
      tm new-session -d -x 100 -y 40 -s dbg "cd '$work' && '$bindir/run-debug' $1; echo \"exit \$?\"; sleep 30" &&
        sleep 0.3 && tm has-session -t dbg 2>/dev/null && return 0
      sleep 1
    done
    echo "skipped: the tmux server does not stay up here"
    exit 0
  }
  start prog.bin
  wait_for() {  # text: until the pane shows it, at most 10 s
    for _ in $(seq 100); do
      tm has-session -t dbg 2>/dev/null || fail "the tmux session ended while waiting for: $1"
      tm capture-pane -p -t dbg >"$work/pane"
      grep -qF -- "$1" "$work/pane" && return 0
      sleep 0.1
    done
    cat "$work/pane"
    fail "the terminal never showed: $1"
  }
  wait_for "(tal)"
  # Edited: "brak lop", e put in, a stray x taken out, o put in at the end.
  tm send-keys -t dbg "brak lopx" Home Right Right "e" End BSpace Left "o" Enter
  wait_for "breakpoint 1 at main #6 (prog.tasm:16:9)"
  tm send-keys -t dbg "continue" Enter
  wait_for "breakpoint 1: main #6 (prog.tasm:16:9): push i"
  tm send-keys -t dbg "print i" Enter
  wait_for "i (v2) = 1"
  # Up twice: "continue" from the history; Enter alone repeats it.
  tm send-keys -t dbg Up Up Enter
  wait_for "breakpoint 1: main #6 (prog.tasm:16:9): push i"
  tm send-keys -t dbg "p i" Enter
  wait_for "i (v2) = 2"
  tm send-keys -t dbg -l "delete"  # literally: a word tmux also knows as a key
  tm send-keys -t dbg Enter
  wait_for "(tal) delete"
  tm send-keys -t dbg c Enter
  wait_for "exit 0"
  grep -q "^6$" "$work/pane" || { cat "$work/pane"; fail "no program output"; }

  # Ctrl-C while the program runs stops it; at the prompt it drops the line.
  assemble endless
  start endless.bin
  wait_for "(tal)"
  tm send-keys -t dbg c Enter
  sleep 0.3
  tm send-keys -t dbg C-c
  wait_for "interrupted: main #"
  tm send-keys -t dbg -l "print nothing"
  tm send-keys -t dbg C-c
  wait_for "^C"
  tm send-keys -t dbg "q" Enter
  wait_for "exit 0"
  grep -q "no variable nothing" "$work/pane" && fail "Ctrl-C at the prompt did not drop the line"
  ;;

*)
  fail "unknown test kind $what"
  ;;
esac
exit 0
