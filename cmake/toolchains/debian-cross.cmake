# What the cross builds share: Debian's cross compiler for
# CMAKE_SYSTEM_PROCESSOR (package g++-PROCESSOR-linux-gnu), the target's
# libraries through multiarch (libgtest-dev:ARCH, libgmock-dev:ARCH, in
# /usr/lib/PROCESSOR-linux-gnu), and qemu's user-mode emulator
# (qemu-user-static) to run the target's binaries in the tests, with the
# target's C and C++ runtime from /usr/PROCESSOR-linux-gnu. The emulator is
# named explicitly, so no binfmt registration is needed.
set(CMAKE_SYSTEM_NAME Linux)
set(TAL_CROSS_TRIPLE ${CMAKE_SYSTEM_PROCESSOR}-linux-gnu)
set(CMAKE_CXX_COMPILER ${TAL_CROSS_TRIPLE}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${TAL_CROSS_TRIPLE})
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-${CMAKE_SYSTEM_PROCESSOR}-static -L /usr/${TAL_CROSS_TRIPLE})
