#!/usr/bin/env bash
# Installing and packaging. `cmake --install --strip` into a staging folder
# (DESTDIR): the driver tal and the five tools under their installed names,
# a gzipped manual page for each, the documents and the Debian files; the
# installed tal running every tool. Then `cpack -G DEB`: the package's
# fields (dependencies from the binaries), its files stripped, and, unpacked
# with dpkg-deb -x, `tal assemble` and `tal run` reproduce the example;
# lintian finds nothing, where it is at hand. The optional second argument
# is the emulator of a cross build, as shell words, to start the installed
# tools (the driver is then left out: it starts the tools itself).
set -u
build=$(cd "$1" && pwd)
eval "emulator=(${2:-})"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

tools="tal tal-run tal-assemble tal-disassemble tal-trace tal-debug"
DESTDIR=$work/stage cmake --install "$build" --prefix /usr --strip >"$work/install.log" 2>&1 ||
  { cat "$work/install.log"; fail "cmake --install"; }
root=$work/stage/usr
for t in $tools; do
  [ -x "$root/bin/$t" ] || fail "not installed: bin/$t"
  [ -s "$root/share/man/man1/$t.1.gz" ] || fail "not installed: share/man/man1/$t.1.gz"
  [ -s "$root/share/bash-completion/completions/$t" ] || fail "not installed: its bash completion, $t"
done
[ -s "$root/share/zsh/vendor-completions/_tal" ] || fail "not installed: the zsh completion _tal"
for f in share/doc/tal/README.md share/doc/tal/debugger.md share/doc/tal/instruction-set.md \
  share/doc/tal/assembler.md share/doc/tal/examples/hello.tasm share/doc/tal/copyright share/doc/tal/changelog.gz \
  share/doc/tal/examples/squares.tasm share/doc/tal/examples/lib/text.tasm share/vim/vimfiles/syntax/tal.vim \
  share/vim/vimfiles/ftdetect/tal.vim share/tal/tal.tmLanguage.json share/tal/vscode/package.json \
  share/tal/vscode/syntaxes/tal.tmLanguage.json; do
  [ -s "$root/$f" ] || fail "not installed: $f"
done
for f in bin/run bin/assemble bin/disassemble bin/run-trace bin/run-debug; do
  [ ! -e "$root/$f" ] || fail "installed under its build-tree name: $f"
done

# example ROOT: the installed tools of ROOT assemble and run the installed
# example, through tal; every command answers --version.
example() {
  local r=$1 hello
  hello=$r/share/doc/tal/examples/hello
  if [ ${#emulator[@]} = 0 ]; then
    "$r/bin/tal" assemble "$hello.tasm" -o "$work/hello.bin" || fail "$r: tal assemble"
    "$r/bin/tal" run "$work/hello.bin" | cmp -s - "$hello.out" || fail "$r: tal run does not print hello.out"
    # An example that includes the library beside it.
    "$r/bin/tal" assemble "$r/share/doc/tal/examples/squares.tasm" -o "$work/squares.bin" || fail "$r: .include"
    "$r/bin/tal" run -q "$work/squares.bin" | cmp -s - "$r/share/doc/tal/examples/squares.out" ||
      fail "$r: squares does not print squares.out"
    for c in run assemble disassemble trace debug; do
      "$r/bin/tal" "$c" --version | head -n1 | grep -q ' (tal) ' || fail "$r: tal $c --version"
    done
    "$r/bin/tal" help | grep -q '^  debug ' || fail "$r: tal help"
  else
    "${emulator[@]}" "$r/bin/tal-assemble" "$hello.tasm" -o "$work/hello.bin" || fail "$r: tal-assemble"
    "${emulator[@]}" "$r/bin/tal-run" "$work/hello.bin" | cmp -s - "$hello.out" || fail "$r: tal-run"
  fi
}
example "$root"

# Stripped (no symbol table, no .comment), as Debian ships programs.
if command -v readelf >/dev/null 2>&1; then
  for t in $tools; do
    readelf -S "$root/bin/$t" | grep -qE '\.symtab|\.comment' && fail "bin/$t is not stripped"
  done
fi

# The manual pages format without warnings, where groff is at hand.
if command -v groff >/dev/null 2>&1; then
  for page in "$root"/share/man/man1/*.1.gz; do
    out=$(gzip -dc "$page" | groff -man -Tutf8 -ww -z 2>&1)
    [ -z "$out" ] || fail "$(basename "$page"): $out"
  done
fi

# The Debian package: the same files, from the same install rules. Not from
# a cross build: its dependencies come from the target's C library in
# dpkg's database (libc6:ARCH), and apt does not install libc6:arm64 beside
# libc6:s390x; the native build makes and checks the package.
if [ ${#emulator[@]} != 0 ]; then
  echo "installed; skipped: the Debian package (a cross build)"
  exit 0
fi
(cd "$work" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/pkg" >"$work/cpack.log" 2>&1) ||
  { cat "$work/cpack.log"; fail "cpack -G DEB"; }
deb=$(ls "$work"/pkg/tal_*.deb 2>/dev/null | head -n1)
[ -n "$deb" ] || fail "no tal_*.deb written"
if command -v dpkg-deb >/dev/null 2>&1; then
  [ "$(dpkg-deb -f "$deb" Package)" = tal ] || fail "package name"
  depends=$(dpkg-deb -f "$deb" Depends)
  [[ "$depends" =~ libc6\ \(\>=\ [0-9] ]] || fail "Depends '$depends' not from the binaries"
  maintainer=$(dpkg-deb -f "$deb" Maintainer)
  [[ "$maintainer" =~ ^[^\<]+\ \<[^@\>]+@[^\>]+\>$ ]] && [[ "$maintainer" != *localhost* ]] ||
    fail "Maintainer '$maintainer'"
  [ "$(dpkg-deb -f "$deb" Description | wc -l)" -gt 3 ] || fail "no long description"
  dpkg-deb -x "$deb" "$work/unpacked" || fail "dpkg-deb -x"
  for t in $tools; do
    cmp -s "$root/bin/$t" "$work/unpacked/usr/bin/$t" || fail "the package's bin/$t differs from the install's"
  done
  example "$work/unpacked/usr"
  if command -v lintian >/dev/null 2>&1; then
    lintian --fail-on error,warning "$deb" >"$work/lintian.log" 2>&1 || { cat "$work/lintian.log"; fail "lintian"; }
  else
    echo "skipped: lintian (not installed)"
  fi
fi
echo "installed and packaged: $(basename "$deb")"
