# Where the tests find the binaries they run: TAL_TEST_BIN_DIR.
#
# A native build runs them from the build's bin/ folder. A cross build whose
# toolchain file names an emulator (CMAKE_CROSSCOMPILING_EMULATOR, e.g.
# qemu-aarch64-static) gets a folder emulated/ instead, holding one script
# per binary that starts it under the emulator. The shell and program tests
# and the unit tests that start tools then run every binary of the target
# through the emulator, without binfmt registration, exactly as they run the
# native ones. The unit-test executables themselves CTest starts through the
# emulator on its own. Bash, Python and CMake stay the host's.
#
# TAL_TEST_EMULATOR is the emulator as one shell-quoted word list ("" in a
# native build), for the tests that run binaries from elsewhere (installed).
set(TAL_TEST_EMULATOR "")
if(NOT CMAKE_CROSSCOMPILING)
  set(TAL_TEST_BIN_DIR ${CMAKE_RUNTIME_OUTPUT_DIRECTORY})
  return()
endif()
if(NOT CMAKE_CROSSCOMPILING_EMULATOR)
  message(STATUS "Cross build without CMAKE_CROSSCOMPILING_EMULATOR: the tests cannot run here")
  set(TAL_TEST_BIN_DIR ${CMAKE_RUNTIME_OUTPUT_DIRECTORY})
  return()
endif()

set(words "")
foreach(word IN LISTS CMAKE_CROSSCOMPILING_EMULATOR)
  string(REPLACE "'" "'\\''" word "${word}")
  list(APPEND words "'${word}'")
endforeach()
list(JOIN words " " TAL_TEST_EMULATOR)
message(STATUS "Tests run the target's binaries through: ${TAL_TEST_EMULATOR}")

set(TAL_TEST_BIN_DIR ${CMAKE_BINARY_DIR}/emulated)

# tests/emulate.cpp, a host tool: the scripts start the emulator through it,
# so that a binary under emulation ends and reports as it does natively.
find_program(TAL_HOST_CXX NAMES c++ g++ clang++ NO_CMAKE_FIND_ROOT_PATH REQUIRED)
set(supervisor ${TAL_TEST_BIN_DIR}/emulate)
add_custom_command(OUTPUT ${supervisor}
                   COMMAND ${TAL_HOST_CXX} -std=c++17 -O2 -Wall -Wextra -o ${supervisor}
                           ${PROJECT_SOURCE_DIR}/tests/emulate.cpp
                   DEPENDS ${PROJECT_SOURCE_DIR}/tests/emulate.cpp
                   COMMENT "Building the host tool emulated/emulate")
add_custom_target(tal_emulate ALL DEPENDS ${supervisor})

# Every executable a test starts. The generator expressions resolve once all
# targets are known, so the list may name targets defined further down. The
# file `emulator` tells a test that the binaries here run emulated.
foreach(tool run assemble disassemble run-trace run-debug make_deep fuzz_replay)
  file(GENERATE OUTPUT ${TAL_TEST_BIN_DIR}/${tool}
       CONTENT "#!/bin/sh\nexec '${supervisor}' ${TAL_TEST_EMULATOR} '$<TARGET_FILE:${tool}>' \"$@\"\n"
       FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
endforeach()
file(WRITE ${TAL_TEST_BIN_DIR}/emulator "${TAL_TEST_EMULATOR}\n")

# tal starts the other tools from the folder of its executable, which under
# the emulator is the folder of the binary the emulator runs: its script runs
# a copy kept here, so that tal finds the scripts beside it (a hard link
# would go stale when the linker writes bin/tal anew; the emulator resolves
# symbolic links).
set(driver ${TAL_TEST_BIN_DIR}/tal.target)
add_custom_command(OUTPUT ${driver} COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:tal-driver> ${driver}
                   DEPENDS tal-driver COMMENT "Copying tal into emulated/")
add_custom_target(tal_emulated_driver ALL DEPENDS ${driver})
file(GENERATE OUTPUT ${TAL_TEST_BIN_DIR}/tal CONTENT "#!/bin/sh\nexec '${supervisor}' ${TAL_TEST_EMULATOR} '${driver}' \"$@\"\n"
     FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
