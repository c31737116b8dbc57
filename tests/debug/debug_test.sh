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
#   debug_test.sh BINDIR hostile
#       untrusted source files and names: read only when regular and small,
#       escaped on the way to the terminal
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

hostile)
  # A program file and a source file are untrusted: the source file the
  # debug section names is read only when it is a regular file of at most
  # 16 MiB (a FIFO, a device, /dev/stdin or a huge file gets one line saying
  # why, and the session goes on); its lines, and a file name from the
  # section, reach the terminal with control characters and bytes that are
  # not UTF-8 escaped as \xHH; a long immediate is cut, with its length.
  cd "$work" || exit 1
  # (The section refuses C0 controls in the name; C1 ones and bytes that are
  # not UTF-8 pass, and are escaped.)
  evil=$'evil\xc2\x9b\xff.tasm'
  {
    printf '; hostile: \e[2J\e]0;owned\a \xc2\x9b \xff and \xe2\x82\xac stays\n'
    printf '.routine main\n        push {%s0}\n        ret\n' "$(printf '1, %.0s' $(seq 1 2000))"
  } >"$evil"
  "$bindir/assemble" "$evil" -o evil.bin || fail "assembling"
  ESC=$'\e'
  noraw() {  # FILE WHAT: no raw ESC, C1 or invalid byte
    LC_ALL=C grep -q "[$ESC$(printf '\x9b\xff')]" "$1" && fail "$2: raw control bytes: $(cat -v "$1" | head -c 300)"
    return 0
  }
  shown='evil\xC2\x9B\xFF.tasm'
  (printf 'list\nwhere\ncontinue\n' | "$bindir/run-debug" evil.bin >out 2>err)
  noraw err "run-debug"
  grep -qF '; hostile: \x1B[2J\x1B]0;owned\x07 \xC2\x9B \xFF and € stays' err || fail "list: $(cat -v err | head -c 400)"
  grep -qF "main #1 ($shown:3:9): push {1, 1, 1," err || fail "where: $(cat -v err | head -c 400)"
  grep -qF '… (2001 elements)' err || fail "the immediate is not cut: $(head -c 300 err)"
  [ "$(awk '/^main #/ { if (length($0) > m) m = length($0) } END { print m + 0 }' err)" -lt 200 ] ||
    fail "a place line longer than 200"
  ("$bindir/run" evil.bin >out 2>err)
  noraw err "run"
  grep -qF "run: $shown:4:9: routine main, instruction 2 (ret)" err || fail "run: $(cat -v err)"
  ("$bindir/run-trace" --trace --profile evil.bin >out 2>err)
  noraw err "run-trace"
  grep -qF "[main #1 $shown:3:9] push {1, 1, 1," err && grep -qF "  $shown:3" err || fail "run-trace: $(cat -v err | head -c 400)"

  # The source in place of the named file: a FIFO (no writer), a device,
  # standard input, a file over 16 MiB. Each: one line, the session goes on.
  assemble prog
  cp "$work/prog.bin" "$work/p.bin"
  mkdir src && cd src || exit 1
  mkfifo prog.tasm
  while IFS='|' read -r make why; do
    rm -f prog.tasm
    eval "$make"
    printf 'list\nprint 1\nquit\n' | timeout 20 "$bindir/run-debug" ../p.bin >../out 2>../err
    st=$?
    [ "$st" = 0 ] || fail "$make: status $st"
    [ "$(sed -n 2,3p ../err)" = "$why"$'\n''n (v1) = 0' ] || fail "$make: $(head -c 300 ../err)"
  done <<'EOF'
mkfifo prog.tasm|Can't show prog.tasm: not a regular file
ln -s /dev/zero prog.tasm|Can't show prog.tasm: not a regular file
ln -s /dev/stdin prog.tasm|Can't show prog.tasm: not a regular file
truncate -s 17M prog.tasm|Can't show prog.tasm: larger than 16777216 bytes
:|Can't read prog.tasm: No such file or directory
EOF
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
