#!/usr/bin/env bash
# The generated editor files: the TextMate grammar through grammar.py, the
# VS Code extension's files as JSON, and, where Vim is at hand, the Vim
# syntax on the golden disassembly of every opcode row.
#   editor_test.sh BUILD_DIR SOURCE_DIR
source "$(dirname "$0")/../lib.sh"
build=$bindir
src=$2
share=$build/share
python3 "$here/grammar.py" "$share/tal.tmLanguage.json" "$src" || fail "the TextMate grammar"
for f in vscode/package.json vscode/language-configuration.json vscode/syntaxes/tal.tmLanguage.json; do
  python3 -m json.tool "$share/$f" >/dev/null || fail "$f is not JSON"
done
cmp -s "$share/tal.tmLanguage.json" "$share/vscode/syntaxes/tal.tmLanguage.json" || fail "two grammars"
if command -v vim >/dev/null 2>&1; then
  cp "$src/tests/golden/forms.dis" "$work/forms.tasm"
  vim -Nu NONE -i NONE -Es --cmd "set rtp^=$share/vim" -c 'filetype on' -c 'syntax on' \
    -c "let g:out = '$work/bad'" -c "edit $work/forms.tasm" -S "$here/check.vim" </dev/null >/dev/null 2>&1
  [ -f "$work/bad" ] || fail "vim wrote no result"
  [ -s "$work/bad" ] && { fail "vim syntax:"; head -n 10 "$work/bad"; }
fi
finish
