# orvel_library(), orvel_test(), orvel_fuzz(), orvel_bench(): one short declaration each.

# Warnings and sanitizers live here and nowhere else.
add_library(orvel_build_flags INTERFACE)
target_compile_options(orvel_build_flags INTERFACE
  $<$<COMPILE_LANGUAGE:CXX>:-Wall -Wextra -Wpedantic>)
if(ORVEL_SANITIZE)
  target_compile_options(orvel_build_flags INTERFACE -fsanitize=${ORVEL_SANITIZE} -fno-omit-frame-pointer)
  target_link_options(orvel_build_flags INTERFACE -fsanitize=${ORVEL_SANITIZE})
endif()

# orvel_library(<area> SRCS ... [DEPS ...] [PRIVATE_DEPS ...])
# Creates orvel_<area> with alias orvel::<area>; headers under libs/<area>/include.
function(orvel_library area)
  cmake_parse_arguments(ARG "" "" "SRCS;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(orvel_${area} STATIC ${ARG_SRCS})
  add_library(orvel::${area} ALIAS orvel_${area})
  target_include_directories(orvel_${area}
    PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
    PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_link_libraries(orvel_${area} PUBLIC ${ARG_DEPS} PRIVATE orvel_build_flags ${ARG_PRIVATE_DEPS})
endfunction()

# orvel_test(<area> SRCS ... [DEPS ...])
# One GoogleTest binary per library, labelled with its area (ctest -L <area>).
function(orvel_test area)
  cmake_parse_arguments(ARG "" "" "SRCS;DEPS" ${ARGN})
  set(target orvel_${area}_tests)
  add_executable(${target} ${ARG_SRCS})
  target_link_libraries(${target} PRIVATE orvel_build_flags ${ARG_DEPS} GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${target}
    DISCOVERY_MODE PRE_TEST
    PROPERTIES LABELS ${area}
    WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
endfunction()

# orvel_fuzz(<name> AREA <area> SRCS ... [DEPS ...] [CORPUS dir] [RUNS n])
# Under g++ the target links a replay driver (seed corpus plus generated inputs) and
# runs as a CTest smoke; with ORVEL_FUZZ=ON and clang it is a real libFuzzer binary.
function(orvel_fuzz name)
  cmake_parse_arguments(ARG "" "AREA;CORPUS;RUNS" "SRCS;DEPS" ${ARGN})
  if(NOT ARG_RUNS)
    set(ARG_RUNS 20000)
  endif()
  set(target fuzz_${name})
  add_executable(${target} ${ARG_SRCS})
  target_link_libraries(${target} PRIVATE orvel_build_flags ${ARG_DEPS})
  if(ORVEL_FUZZ)
    target_compile_options(${target} PRIVATE -fsanitize=fuzzer)
    target_link_options(${target} PRIVATE -fsanitize=fuzzer)
  else()
    target_link_libraries(${target} PRIVATE orvel_fuzz_driver)
    set(args --runs=${ARG_RUNS})
    if(ARG_CORPUS)
      list(APPEND args ${ARG_CORPUS})
    endif()
    add_test(NAME fuzz_smoke.${name} COMMAND ${target} ${args})
    set_tests_properties(fuzz_smoke.${name} PROPERTIES LABELS "${ARG_AREA};fuzz")
  endif()
endfunction()

# orvel_bench(<name> SRCS ... [DEPS ...]): a Google Benchmark program in build/bin.
function(orvel_bench name)
  cmake_parse_arguments(ARG "" "" "SRCS;DEPS" ${ARGN})
  add_executable(bench_${name} ${ARG_SRCS})
  target_link_libraries(bench_${name} PRIVATE orvel_build_flags ${ARG_DEPS} benchmark::benchmark_main)
endfunction()
