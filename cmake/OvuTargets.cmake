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

# ovu_add_tests(<target> <glob-root> <libraries...>): one GoogleTest executable from every
# *.cpp below <glob-root>, registered with CTest test by test.
function(ovu_add_tests target root)
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS "${root}/*.cpp")
  if(NOT sources)
    return()
  endif()
  add_executable(${target} ${sources})
  target_link_libraries(${target} PRIVATE ${ARGN} GTest::gtest_main GTest::gmock ovu_build_flags)
  gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60)
endfunction()
