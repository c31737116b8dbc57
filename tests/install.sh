#!/usr/bin/env bash
# `cmake --install` into a staging folder (DESTDIR): the five tools, a manual
# page for each and the documents, the installed tools working; then `cpack
# -G DEB` and the package's contents.
set -u
build=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

DESTDIR=$work/stage cmake --install "$build" --prefix /usr >"$work/install.log" 2>&1 ||
  { cat "$work/install.log"; fail "cmake --install"; }
root=$work/stage/usr
for f in bin/run bin/assemble bin/disassemble bin/run-trace bin/run-debug \
  share/man/man1/run.1 share/man/man1/assemble.1 share/man/man1/disassemble.1 share/man/man1/run-trace.1 \
  share/man/man1/run-debug.1 share/doc/tal/debugger.md \
  share/doc/tal/README.md share/doc/tal/instruction-set.md share/doc/tal/assembler.md share/doc/tal/examples/hello.tasm; do
  [ -s "$root/$f" ] || fail "not installed: $f"
done

# The installed tools run the installed example.
"$root/bin/assemble" "$root/share/doc/tal/examples/hello.tasm" -o "$work/hello.bin" || fail "installed assemble"
"$root/bin/run" "$work/hello.bin" | cmp -s - "$root/share/doc/tal/examples/hello.out" || fail "installed run"

# The manual pages format without warnings, where groff is at hand.
if command -v groff >/dev/null 2>&1; then
  for page in "$root"/share/man/man1/*.1; do
    out=$(groff -man -Tutf8 -ww -z "$page" 2>&1)
    [ -z "$out" ] || fail "$(basename "$page"): $out"
  done
fi

# The Debian package holds the same files.
(cd "$work" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/pkg" >"$work/cpack.log" 2>&1) ||
  { cat "$work/cpack.log"; fail "cpack -G DEB"; }
deb=$(ls "$work"/pkg/*.deb 2>/dev/null | head -n1)
[ -n "$deb" ] || fail "no .deb written"
if command -v dpkg-deb >/dev/null 2>&1; then
  contents=$(dpkg-deb -c "$deb")
  for f in ./usr/bin/run ./usr/share/man/man1/run.1 ./usr/share/doc/tal/README.md; do
    grep -q " $f\$" <<<"$contents" || fail "$f not in the package"
  done
  [ "$(dpkg-deb -f "$deb" Package)" = tal ] || fail "package name"
fi
echo "installed and packaged: $(basename "$deb")"
