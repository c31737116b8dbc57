#!/usr/bin/env bash
# Installs, on Debian, the packages a purpose needs that are not installed
# yet, and says which before it does:
#
#   scripts/install-deps.sh         the build and its whole test suite
#                                   (the README's two commands)
#   scripts/install-deps.sh ci      that, and what .ci/run adds: clang, the
#                                   sanitizer runtimes, clang-format,
#                                   valgrind, lintian, groff
#   scripts/install-deps.sh bench   the benchmark suite's peers (bench/run.sh
#                                   --install)
#   scripts/install-deps.sh cross   the cross builds of .ci/cross: Debian's
#                                   cross compilers for AArch64 and s390x,
#                                   their GoogleTest (and AArch64's asmjit)
#                                   through multiarch, and qemu's user-mode
#                                   emulators
#
# A package named NAME:ARCH is the foreign architecture's (multiarch): the
# architecture is added to dpkg's before the update.
# Nothing missing: silent, status 0. Something missing: "apt-get update",
# then "apt-get install" of exactly what is missing, as root, else through
# sudo when it is at hand; neither: the command to run, status 1. Without
# apt-get (not Debian): the list of what is needed, status 0, and the build
# goes on with what the host has.
set -euo pipefail

build=(cmake make g++ libgtest-dev libgmock-dev libbenchmark-dev libasmjit-dev python3 strace dpkg-dev)
ci=(clang libclang-rt-dev clang-format valgrind lintian groff-base zsh)
bench=(lua5.4 luajit g++ python3)
cross=(qemu-user-static g++-aarch64-linux-gnu libgtest-dev:arm64 libgmock-dev:arm64 libasmjit-dev:arm64
  g++-s390x-linux-gnu libgtest-dev:s390x libgmock-dev:s390x)

case "${1:-build}" in
  build) wanted=("${build[@]}") ;;
  ci) wanted=("${build[@]}" "${ci[@]}") ;;
  bench) wanted=("${bench[@]}") ;;
  cross) wanted=("${cross[@]}") ;;
  *)
    echo "usage: scripts/install-deps.sh [build | ci | bench | cross]" >&2
    exit 2
    ;;
esac

say() { echo "install-deps: $*" >&2; }

if ! command -v apt-get >/dev/null 2>&1 || ! command -v dpkg-query >/dev/null 2>&1; then
  say "no apt-get here; make sure these (Debian's names) or their like are installed: ${wanted[*]}"
  exit 0
fi

missing=()
for p in "${wanted[@]}"; do
  dpkg-query -W -f='${Status}\n' "$p" 2>/dev/null | grep -q ' installed$' || missing+=("$p")
done
[ ${#missing[@]} = 0 ] && exit 0

if [ "$(id -u)" = 0 ]; then
  as=()
elif command -v sudo >/dev/null 2>&1; then
  as=(sudo)
else
  say "missing: ${missing[*]}; not root and no sudo: as root, run"
  say "  apt-get update && apt-get install -y --no-install-recommends ${missing[*]}"
  exit 1
fi
say "missing: ${missing[*]}; installing with ${as[*]:+${as[*]} }apt-get (update, then install)"
for p in "${missing[@]}"; do
  if [[ $p == *:* ]]; then "${as[@]}" dpkg --add-architecture "${p##*:}"; fi
done
"${as[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -qq
"${as[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
say "installed: ${missing[*]}"
