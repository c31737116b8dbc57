#!/usr/bin/env bash
# The assembler's messages on the command line: colour (--color, NO_COLOR,
# a terminal), -w and -Werror over the new warnings, and .include from
# standard input (relative to the current folder).
#   tool.sh BIN_DIR
source "$(dirname "$0")/../lib.sh"
cd "$work" || exit 1
printf '        add v5, 1\n' >f.tasm
plain='f.tasm:1:9: warning: routine '\''main'\'' can run past its last instruction; end it with ret, end, err or jmp
    1 |         add v5, 1
      |         ^~~'
esc=$'\e'
coloured="${esc}[01mf.tasm:1:9:${esc}[m ${esc}[01;35mwarning:${esc}[m routine 'main' can run past its last instruction; end it with ret, end, err or jmp
    1 |         add v5, 1
      | ${esc}[01;32m        ^~~${esc}[m"

"$bindir/assemble" f.tasm 2>err; [ "$(cat err)" = "$plain" ] || fail "no colour when standard error is a file: $(cat -v err)"
"$bindir/assemble" --color=always f.tasm 2>err; [ "$(cat err)" = "$coloured" ] || fail "--color=always: $(cat -v err)"
NO_COLOR=1 "$bindir/assemble" --color=always f.tasm 2>err; [ "$(cat err)" = "$coloured" ] || fail "--color=always wins over NO_COLOR"
"$bindir/assemble" --color=never f.tasm 2>err; [ "$(cat err)" = "$plain" ] || fail "--color=never"
"$bindir/assemble" --color=sometimes f.tasm 2>err; [ $? = 2 ] || fail "--color=sometimes is a usage error"
grep -q "needs auto, always or never, not 'sometimes'" err || fail "--color=sometimes: $(cat err)"
# On a terminal (script(1) gives one), auto colours unless NO_COLOR is set.
if command -v script >/dev/null; then
  script -qec "'$bindir/assemble' f.tasm -o f.bin" /dev/null >tty.out </dev/null
  grep -q "${esc}\[01;35mwarning:" tty.out || fail "no colour on a terminal: $(cat -v tty.out)"
  NO_COLOR=1 script -qec "'$bindir/assemble' f.tasm -o f.bin" /dev/null >tty.out </dev/null
  grep -q "$esc" tty.out && fail "colour on a terminal with NO_COLOR set: $(cat -v tty.out)"
  NO_COLOR= script -qec "'$bindir/assemble' f.tasm -o f.bin" /dev/null >tty.out </dev/null
  grep -q "${esc}\[01;35mwarning:" tty.out || fail "an empty NO_COLOR turns colour off"
fi

# -w and -Werror treat the new warnings as the old ones.
"$bindir/assemble" -w f.tasm 2>err; [ $? = 0 ] && [ ! -s err ] || fail "-w: $(cat err)"
"$bindir/assemble" -Werror f.tasm -o w.bin 2>err; [ $? = 1 ] && [ ! -e w.bin ] || fail "-Werror: status or file"
grep -q "^f.tasm:1:9: error: routine 'main' can run past .* \[-Werror\]$" err || fail "-Werror: $(cat err)"

# .include from standard input is relative to the current folder.
mkdir -p lib && printf '.macro hi\n        push "hi"\n        oscall 1\n.endm\n' >lib/hi.tasm
printf '.include "lib/hi.tasm"\n        hi\n        end\n' | "$bindir/assemble" - -o hi.bin 2>err || fail "stdin include: $(cat err)"
[ "$("$bindir/run" -q hi.bin)" = hi ] || fail "stdin include: the program"
finish
