#!/usr/bin/env bash
# The embedding library as an outside program gets it: installed into a
# staging folder (cmake --install of the components library and
# development), then the example host examples/embed/host.c built three
# ways against it, a CMake project using find_package(tal) (the shared
# library), cc with pkg-config's flags (the shared library), and cc with
# the static library (the native tier); each run on the example's program
# prints examples/embed/program.out, and on a program that never ends stops
# at the same instruction by the budget.
#
#   tests/embed.sh BUILD_DIR SOURCE_DIR BIN_DIR EMULATOR SANITIZED
set -u
build=$(cd "$1" && pwd)
src=$(cd "$2" && pwd)
bindir=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }
if [ -n "${4:-}" ]; then
  echo "skipped: a cross build (the host's compiler builds no program for the target)"
  exit 77
fi
command -v cc >/dev/null 2>&1 || { echo "skipped: no C compiler (cc)"; exit 77; }
if [ "${5:-0}" = 1 ]; then
  echo "skipped: a sanitizer build (its library needs the sanitizers' runtime in the host)"
  exit 77
fi

stage=$work/stage
for component in library development; do
  DESTDIR=$stage cmake --install "$build" --prefix /usr --component "$component" >>"$work/install.log" 2>&1 ||
    { cat "$work/install.log"; fail "cmake --install --component $component"; }
done
root=$stage/usr
pc=$(find "$root" -name tal.pc | head -n1)
[ -n "$pc" ] || fail "tal.pc not installed"
libdir=$(dirname "$(dirname "$pc")")
for f in include/tal/tal.h; do [ -s "$root/$f" ] || fail "not installed: $f"; done
for f in libtal.a libtal.so libtal.so.0 cmake/tal/talConfig.cmake; do
  [ -e "$libdir/$f" ] || fail "not installed: $libdir/$f"
done
readelf -d "$libdir/libtal.so.0" | grep -q 'SONAME.*\[libtal\.so\.0\]' || fail "libtal.so.0's SONAME"

# The example's program, and one that never ends.
(cd "$src/examples/embed" && "$bindir/assemble" program.tasm -o "$work/program.bin") || fail "assemble program.tasm"
printf '.vars 1\n.routine main\nloop:   add v1, 1\n        jmp loop\n' >"$work/endless.tasm"
"$bindir/assemble" -s "$work/endless.tasm" -o "$work/endless.bin" || fail "assemble endless.tasm"
endless='the program printed 0 bytes:
it was stopped before routine 0, instruction 1 (add v1, 1): step limit of 1000000 reached'

# check NAME EMBED: the host built one way.
check() {
  LD_LIBRARY_PATH=$libdir "$2" "$work/program.bin" >"$work/$1.out" 2>&1
  local status=$?
  [ "$status" = 3 ] || fail "$1: status $status on the faulting program"
  cmp -s "$work/$1.out" "$src/examples/embed/program.out" ||
    fail "$1: $(diff "$src/examples/embed/program.out" "$work/$1.out" | head -5)"
  LD_LIBRARY_PATH=$libdir "$2" "$work/endless.bin" >"$work/$1.endless" 2>&1
  [ "$(cat "$work/$1.endless")" = "$endless" ] || fail "$1: the budget: $(cat "$work/$1.endless")"
}

# A CMake project: find_package(tal), the shared library.
cmake -S "$src/examples/embed" -B "$work/cmake" -DCMAKE_PREFIX_PATH="$root" -DCMAKE_BUILD_TYPE=Release \
  >"$work/cmake.log" 2>&1 || { cat "$work/cmake.log"; fail "the example's CMake project"; }
cmake --build "$work/cmake" >>"$work/cmake.log" 2>&1 || { cat "$work/cmake.log"; fail "building the example"; }
check cmake "$work/cmake/embed"

# pkg-config: the shared library, then the static one.
export PKG_CONFIG_PATH=$(dirname "$pc")
flags=$(pkg-config --cflags --libs tal) || fail "pkg-config tal"
cc -std=c99 -Wall -Wextra -Werror -pedantic "$src/examples/embed/host.c" $flags -o "$work/embed-shared" ||
  fail "cc with pkg-config's flags"
check pkg-config "$work/embed-shared"
static=$(pkg-config --static --libs-only-other --libs-only-l tal | sed 's/-ltal//')
cc -std=c99 -Wall -Wextra -Werror -pedantic $(pkg-config --cflags tal) "$src/examples/embed/host.c" \
  "$libdir/libtal.a" $static -o "$work/embed-static" || fail "cc with libtal.a"
check static "$work/embed-static"
echo "the example host, built against the installed library three ways, runs as expected"
