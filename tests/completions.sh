#!/usr/bin/env bash
# The shell completions list every option of every tool, as its table has
# it (the tool's --list-options): bash's functions run with the words of a
# command line, each answering "-" with exactly the tool's options, through
# its installed name and through tal; tal's words, and a value or a file
# after an option that takes one; zsh's functions, where zsh is at hand,
# run with _arguments standing in, give a spec for every option.
#
#   completions.sh BINDIR COMPLETIONS_DIR
source "$(dirname "$0")/lib.sh"
dir=$(cd "$2" && pwd)

# The options of a tool, one a line, sorted.
options() { "$bindir/$1" --list-options | awk -F'\t' '$1 == "option" { n = split($2, w, " "); for (i = 1; i <= n; i++) print w[i] }' | sort; }

# The words bash offers for a command line whose last word is being
# completed: offered FILE WORD... (FILE: the completion file to read)
offered() {
  bash -c 'source "$1/bash/$2"; shift 2; COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1))
           f=$(complete -p "$1" | sed -E "s/.*-F ([^ ]+) .*/\1/"); $f; printf "%s\n" "${COMPREPLY[@]}"' \
    _ "$dir" "$@" | sort
}

# build-tree name, installed name, tal's command
for t in "run tal-run run" "assemble tal-assemble assemble" "disassemble tal-disassemble disassemble" \
  "run-trace tal-trace trace" "run-debug tal-debug debug"; do
  set -- $t
  want=$(options "$1")
  [ -n "$want" ] || fail "$1 --list-options lists nothing"
  [ "$(offered "$2" "$2" -)" = "$want" ] || fail "bash: $2 - offers: $(offered "$2" "$2" - | tr '\n' ' ')"
  [ "$(offered tal tal "$3" -)" = "$want" ] || fail "bash: tal $3 - offers: $(offered tal tal "$3" - | tr '\n' ' ')"
done
[ "$(offered tal tal "")" = "$( (options tal; printf '%s\n' run assemble disassemble trace debug help) | sort)" ] ||
  fail "bash: tal offers: $(offered tal tal "" | tr '\n' ' ')"
[ "$(offered tal tal help d)" = $'debug\ndisassemble' ] || fail "bash: tal help d"
[ -z "$(offered tal-trace tal-trace --max-steps "")" ] || fail "bash: a value after --max-steps"
(cd "$work" && touch prog.bin prog.tasm other.txt && mkdir sub &&
  [ "$(offered tal-run tal-run "")" = $'prog.bin\nsub' ] &&
  [ "$(offered tal-assemble tal-assemble p)" = "prog.tasm" ] &&
  [ "$(offered tal-assemble tal-assemble -o o)" = "other.txt" ] &&
  [ "$(offered tal-debug tal-debug -d "")" = "sub" ]) || fail "bash: the files offered"

# zsh: each function, with _arguments, _describe and _files standing in,
# hands _arguments a spec for every option.
if command -v zsh >/dev/null 2>&1; then
  zsh -n "$dir/zsh/_tal" || fail "zsh: $dir/zsh/_tal does not parse"
  for t in "run _tal_run" "assemble _tal_assemble" "disassemble _tal_disassemble" "run-trace _tal_trace" \
    "run-debug _tal_debug"; do
    set -- $t
    specs=$(zsh -fc 'service=none; source "$1"; _arguments() { print -rl -- "$@" }; _files() {}; '"$2" _ "$dir/zsh/_tal")
    for o in $(options "$1"); do
      grep -qE -- "^(\([^)]*\))?$o=?\[" <<<"$specs" || fail "zsh: $2 has no spec for $o"
    done
  done
  # tal: its commands, and after one the command's own function.
  stubs='service=none; want=$2; source "$1"; _arguments() { state=$want; print -rl -- "$@" }; _files() {}
         _describe() { print -rl -- ${(P)2} }'
  [ "$(zsh -fc "$stubs; _tal" _ "$dir/zsh/_tal" command | grep -c '^[a-z]*:')" = 6 ] ||
    fail "zsh: tal's commands: $(zsh -fc "$stubs; _tal" _ "$dir/zsh/_tal" command)"
  zsh -fc "$stubs; words=(trace -); _tal" _ "$dir/zsh/_tal" arguments | grep -q -- '^--max-steps=\[' ||
    fail "zsh: tal trace is not tal-trace's"
else
  echo "skipped: zsh (not installed)"
fi
finish
echo "completions: every option of every tool"
