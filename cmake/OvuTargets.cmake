# Shared compile settings for every ovu target.
add_library(ovu_build_flags INTERFACE)
target_compile_options(ovu_build_flags INTERFACE
  -Wall -Wextra -Wpedantic
  # Host arithmetic must round every operation on its own: no fused multiply-add.
  -ffp-contract=off
  # GCC 12 at -O1 and above reports false "may be used uninitialized" warnings inside standard
  # containers and moved-out std::unexpected<CompileError> values (release builds of the tests hit
  # them); the warning is wrong there, so optimised builds keep it from failing the build. Debug
  # builds do not optimise and keep the warning.
  $<$<AND:$<CXX_COMPILER_ID:GNU>,$<NOT:$<CONFIG:Debug>>>:-Wno-maybe-uninitialized>
  $<$<BOOL:${OVU_WERROR}>:-Werror>)

# The headers every test program parses in nearly every file: the test framework, the formatting
# library and the standard containers, precompiled once per build and shared by all test programs
# (a file includes them anyway; only the parsing is saved).
set(OVU_TEST_PRECOMPILED_HEADERS
  <gtest/gtest.h> <fmt/format.h> <algorithm> <array> <cmath> <cstdint> <expected> <functional> <limits> <map>
  <optional> <ostream> <random> <set> <sstream> <string> <string_view> <tuple> <utility> <variant> <vector>)

# ovu_add_tests(<target> <glob-root> <libraries...>): one GoogleTest executable from every
# *.cpp below <glob-root>, registered with CTest test by test.
function(ovu_add_tests target root)
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS "${root}/*.cpp")
  if(NOT sources)
    return()
  endif()
  add_executable(${target} ${sources})
  target_link_libraries(${target} PRIVATE ${ARGN} GTest::gtest_main GTest::gmock ovu_build_flags)
  if(OVU_UNITY_BUILD)
    # Test files are short and each instantiates the same test-framework and formatting templates;
    # compiling them in batches does that once per batch.
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 6)
  endif()
  if(OVU_PRECOMPILED_HEADERS)
    if(NOT TARGET ovu_test_headers)
      # The owner of the shared precompiled header: same flags as every test program.
      file(CONFIGURE OUTPUT "${PROJECT_BINARY_DIR}/ovu_test_headers.cpp"
        CONTENT "// The precompiled headers of the test programs.\n")
      add_library(ovu_test_headers OBJECT "${PROJECT_BINARY_DIR}/ovu_test_headers.cpp")
      target_link_libraries(ovu_test_headers PRIVATE ovu_support GTest::gtest GTest::gmock ovu_build_flags)
      target_precompile_headers(ovu_test_headers PRIVATE ${OVU_TEST_PRECOMPILED_HEADERS})
    endif()
    target_precompile_headers(${target} REUSE_FROM ovu_test_headers)
  endif()
  gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60)
endfunction()

# ovu_label_tests(<target> <label> <cost> <regex>...): the discovered tests of <target> whose names
# match one of the regular expressions get the CTest label <label> (`slow`, `browser`) and the
# COST <cost>, the seconds they take in a Debug build. CTest starts the costliest tests first
# until it has timings of its own, so that a long test does not start last and run alone.
# The names are only known once the test program has been built, so the properties are set by a
# script CTest includes after the discovered tests.
function(ovu_label_tests target label cost)
  if(NOT TARGET ${target})
    return()
  endif()
  list(JOIN ARGN "|" pattern)
  string(MD5 key "${label} ${cost} ${pattern}")
  string(SUBSTRING "${key}" 0 8 key)
  set(script "${CMAKE_CURRENT_BINARY_DIR}/${target}_${label}_${key}.cmake")
  file(WRITE "${script}"
    "foreach(test IN LISTS [==[${target}_TESTS]==])\n"
    "  if(test MATCHES [==[^(${pattern})$]==])\n"
    "    set_tests_properties(\"\${test}\" PROPERTIES LABELS ${label} COST ${cost})\n"
    "  endif()\n"
    "endforeach()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${script}")
endfunction()
