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
#       status under run (both tiers) and under run-debug with `continue`
#   debug_test.sh BINDIR document DOC
#       the session DOC shows (docs/debugger.md), replayed against its fixture
#   debug_test.sh BINDIR sources
#       source files beside the program file, in the folders given, as named
#   debug_test.sh BINDIR batch
#       -ex, -x and --batch, and the exit status they end with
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
  # Under both of run's tiers; run-debug interprets.
  for fixture in "$@"; do
    assemble "$fixture"
    for tier in "" --interpret; do
      # shellcheck disable=SC2086
      (cd "$work" && "$bindir/run" $tier "$fixture.bin" >"$work/run.out" 2>/dev/null </dev/null)
      run_status=$?
      (cd "$work" && echo continue | "$bindir/run-debug" "$fixture.bin" >"$work/debug.out" 2>/dev/null)
      status=$?
      cmp -s "$work/run.out" "$work/debug.out" || fail "$fixture: standard output differs from run $tier"
      [ "$status" = "$run_status" ] || fail "$fixture: run-debug ended with $status, run $tier with $run_status"
    done
  done
  ;;

document)
  # The session the document shows, replayed: its first code block after
  # "## A session" holds the command line ($ run-debug ... NAME.bin, with
  # NAME.tasm a fixture here, run from here as the fixtures are), the
  # commands after the prompt "(tal) ", and all else it prints, standard
  # output and standard error together.
  doc=$1
  awk '/^## A session/ { on = 1 } on && /^```/ { n++; next } on && n == 1 { print } n == 2 { exit }' \
    "$doc" >"$work/session"
  line=$(grep -m1 '^\$ run-debug ' "$work/session") || fail "no \$ run-debug line in the session"
  read -r -a words <<<"${line#\$ run-debug }"
  program=${words[${#words[@]} - 1]}
  fixture=${program%.bin}
  [ -f "$here/$fixture.tasm" ] || fail "the session runs $program: no fixture $fixture.tasm"
  assemble "$fixture"
  sed -n 's/^(tal) //p' "$work/session" >"$work/commands"
  grep -v -e '^\$ ' -e '^(tal) ' "$work/session" >"$work/expected"
  (cd "$here" && "$bindir/run-debug" "${words[@]:0:${#words[@]}-1}" "$work/$fixture.bin" \
    <"$work/commands" >"$work/both" 2>&1)
  status=$?
  cmp -s "$work/expected" "$work/both" ||
    { diff -u "$work/expected" "$work/both" | head -n 60; fail "the session differs from $doc"; }
  [ "$status" = 0 ] || fail "exit status $status"
  ;;

sources)
  # Source files: beside the program file first, then in the folders given
  # (directory DIR, -d DIR: the last given first), then as the debug section
  # names them. The text is assembled as p/incl.tasm from a, so the section
  # names p/incl.tasm and p/lib/show.tasm.
  cd "$work" || exit 1
  mkdir -p a/p/lib b c
  cp "$here/incl.tasm" a/p/
  cp "$here/lib/show.tasm" a/p/lib/
  (cd a && "$bindir/assemble" p/incl.tasm -o p/incl.bin) || fail "assembling"
  cp a/p/incl.bin b/
  check() { # WHAT EXPECTED: standard error after the first stop
    tail -n +2 "$work/err" >"$work/got"
    printf '%s\n' "$2" >"$work/want"
    cmp -s "$work/want" "$work/got" || { diff -u "$work/want" "$work/got"; fail "$1"; }
  }
  # Beside the program file, from another folder.
  (cd c && printf 'list 13\nbreak show\ncontinue\nlist\ninfo source\n' |
    "$bindir/run-debug" ../a/p/incl.bin >/dev/null 2>"$work/err")
  check "beside the program file" "    10  .endm
    11
    12  .routine main
=>  13          setrv flag
    14          mov n, 0
    15          bump n
    16
breakpoint 1 at show #1 (p/lib/show.tasm:4:9)
breakpoint 1: show #1 (p/lib/show.tasm:4:9): push n
     1  ; show: prints n (included by incl.tasm)
     2
     3  .routine show
=>   4          push n
     5          oscall 1
     6          ret
current source: p/lib/show.tasm, read from ../a/p/lib/show.tasm"
  # Nowhere to be found; then in the folders given.
  (cd c && printf 'list\ndirectory ../nowhere\ndirectory ../b\ndirectory ../a/p\nlist\ndirectory\n' |
    "$bindir/run-debug" ../b/incl.bin >/dev/null 2>"$work/err")
  check "directory" "run-debug: Can't find p/incl.tasm (looked for ../b/incl.tasm, p/incl.tasm; directory DIR adds a folder to look in)
Can't look in ../nowhere: No such file or directory
sources are looked for beside the program file (in ../b/), then in ../b, then as the debug section names them
sources are looked for beside the program file (in ../b/), then in ../a/p, ../b, then as the debug section names them
    10  .endm
    11
    12  .routine main
=>  13          setrv flag
    14          mov n, 0
    15          bump n
    16
sources are looked for beside the program file (in ../b/), then in ../a/p, ../b, then as the debug section names them"
  (cd c && printf 'list\n' | "$bindir/run-debug" -d ../b -d ../a/p ../b/incl.bin >/dev/null 2>"$work/err")
  check "-d" "    10  .endm
    11
    12  .routine main
=>  13          setrv flag
    14          mov n, 0
    15          bump n
    16"
  # As the section names them, from the folder the text was assembled in.
  (cd a && printf 'list\n' | "$bindir/run-debug" ../b/incl.bin >/dev/null 2>"$work/err")
  grep -q '^=>  13          setrv flag$' "$work/err" || fail "as named: $(cat "$work/err")"
  "$bindir/run-debug" -d nowhere b/incl.bin </dev/null >"$work/out" 2>"$work/err"
  [ $? = 2 ] && [ ! -s "$work/out" ] && grep -qx "run-debug: -d nowhere: No such file or directory" "$work/err" ||
    fail "-d of no folder: $(cat "$work/err")"
  # A program file changed since it was loaded: run starts the program as
  # it was loaded, and says so.
  cp a/p/incl.bin d.bin
  coproc dbg { "$bindir/run-debug" -q d.bin 2>&1; }
  echo continue >&"${dbg[1]}"
  while read -r line <&"${dbg[0]}" && [ "${line#the program ended}" = "$line" ]; do :; done
  touch -d 2001-01-01 d.bin
  echo run >&"${dbg[1]}"
  exec {dbg[1]}>&-
  cat <&"${dbg[0]}" >"$work/err"
  wait
  grep -qx "run-debug: warning: d.bin has changed since it was loaded; the program runs as it was loaded" \
    "$work/err" || fail "changed file: $(cat "$work/err")"
  ;;

batch)
  # -ex and -x run first, in the order given, then standard input unless
  # --batch; the end of the commands ends the session as quit does: with
  # the program's status once it has ended, else 0.
  assemble prog
  assemble fault
  cd "$work" || exit 1
  printf 'break down\n# a comment\n\ncontinue\n' >cmds
  printf 'backtrace\n' | "$bindir/run-debug" -q -ex 'break loop' -x cmds -ex 'print i' prog.bin >out 2>err
  st=$?
  printf '%s\n' "main #1 (prog.tasm:11:9): setrv flag" "breakpoint 1 at main #6 (prog.tasm:16:9)" \
    "breakpoint 2 at down #1 (prog.tasm:28:9)" "breakpoint 1: main #6 (prog.tasm:16:9): push i" \
    "i (v2) = 1" "#0  main #6 (prog.tasm:16:9)" >want
  cmp -s want err || { diff -u want err; fail "-ex and -x"; }
  [ $st = 0 ] && [ ! -s out ] || fail "-ex and -x: status $st, output $(cat out)"
  echo 'print i' | "$bindir/run-debug" -q --batch -ex 'break loop' -ex continue prog.bin >out 2>err
  [ $? = 0 ] && ! grep -q 'i (v2)' err || fail "--batch read standard input: $(cat err)"
  while IFS='|' read -r fixture cmds want; do
    # shellcheck disable=SC2086
    "$bindir/run-debug" -q -batch $cmds "$fixture.bin" </dev/null >out 2>err
    st=$?
    [ $st = "$want" ] || fail "$fixture with $cmds: status $st, expected $want: $(cat err)"
  done <<'END'
prog|-ex continue|0
fault|-ex continue|134
fault|-ex continue -ex start|0
prog|-ex step|0
END
  "$bindir/run-debug" -x nowhere prog.bin >out 2>err
  [ $? = 1 ] && [ ! -s out ] && grep -qx "run-debug: Can't open nowhere: No such file or directory" err ||
    fail "-x of no file: $(cat err)"
  "$bindir/run-debug" -x . prog.bin >out 2>err
  [ $? = 1 ] && grep -qx "run-debug: Can't open .: Is a directory" err || fail "-x of a folder: $(cat err)"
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
  (printf 'list\nframe\ncontinue\n' | "$bindir/run-debug" evil.bin >out 2>err)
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
mkfifo prog.tasm|run-debug: Can't show prog.tasm: not a regular file
ln -s /dev/zero prog.tasm|run-debug: Can't show prog.tasm: not a regular file
ln -s /dev/stdin prog.tasm|run-debug: Can't show prog.tasm: not a regular file
truncate -s 17M prog.tasm|run-debug: Can't show prog.tasm: larger than 16777216 bytes
:|run-debug: Can't find prog.tasm (looked for ../prog.tasm, prog.tasm; directory DIR adds a folder to look in)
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
  wait_for "the program ended with status 0"
  grep -q "^6$" "$work/pane" || { cat "$work/pane"; fail "no program output"; }
  tm send-keys -t dbg q Enter
  wait_for "exit 0"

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
