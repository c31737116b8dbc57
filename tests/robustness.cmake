# Robustness tests: the loader on malformed files, values nested a million
# levels deep, memory exhaustion under a memory limit, and the fuzz findings.
# Included from tests/CMakeLists.txt.

add_executable(robustness_tests unit/loader_test.cpp unit/deep_test.cpp unit/memory_limit_test.cpp)
target_link_libraries(robustness_tests tal GTest::gtest_main)
gtest_discover_tests(robustness_tests DISCOVERY_TIMEOUT 30)

# Writes program files (and program text) too large to keep in the tree.
add_executable(make_deep limits/make_deep.cpp)

# The fuzz harness without libFuzzer: replays kept findings in every build.
add_executable(fuzz_replay ${PROJECT_SOURCE_DIR}/fuzz/fuzz_run.cpp ${PROJECT_SOURCE_DIR}/fuzz/replay_main.cpp)
target_link_libraries(fuzz_replay tal)

# regression/NAME.tasm or NAME.bin: a fuzz finding, replayed through the harness.
file(GLOB TAL_REGRESSIONS CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/regression/*.tasm
     ${CMAKE_CURRENT_SOURCE_DIR}/regression/*.bin)
foreach(src ${TAL_REGRESSIONS})
  get_filename_component(name ${src} NAME_WE)
  add_test(NAME regression/${name}
           COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/regression/replay.sh ${TAL_TEST_BIN_DIR} ${src})
endforeach()

# The seed corpus of the fuzz target through the same harness: the tiers
# compared on every build.
add_test(NAME fuzz/seeds COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_seeds.sh ${TAL_TEST_BIN_DIR})

# limits/NAME.sh BIN_DIR SANITIZED: scripts through the real binaries. Those
# that need `ulimit -v` skip (status 77) in a sanitizer build, whose shadow
# memory does not fit under such a limit.
file(GLOB TAL_LIMIT_TESTS CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/limits/*.sh)
foreach(src ${TAL_LIMIT_TESTS})
  get_filename_component(name ${src} NAME_WE)
  add_test(NAME limits/${name} COMMAND ${src} ${TAL_TEST_BIN_DIR} $<BOOL:${TAL_SANITIZE}>)
  set_tests_properties(limits/${name} PROPERTIES SKIP_RETURN_CODE 77)
endforeach()
