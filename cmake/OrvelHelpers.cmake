# orvel_library(), orvel_test(), orvel_fuzz(), orvel_bench(): one short declaration each.
# Warnings, sanitizers and the build-speed settings (precompiled headers, unity batches,
# linker, debug info) live here and nowhere else, so every library gets them unasked.

include(OrvelBuildSpeed)

add_library(orvel_build_flags INTERFACE)
# -pthread everywhere (some pkg-config flags bring it anyway): one set of predefined
# macros for all targets, which the shared precompiled headers need.
target_compile_options(orvel_build_flags INTERFACE
  -pthread $<$<COMPILE_LANGUAGE:CXX>:-Wall -Wextra -Wpedantic>)
# g++ before 14 warns about every member left out of a designated initializer, even one with
# a default member initializer; leaving defaulted members out is how records are built here.
target_compile_options(orvel_build_flags INTERFACE
  $<$<AND:$<CXX_COMPILER_ID:GNU>,$<VERSION_LESS:$<CXX_COMPILER_VERSION>,14>>:-Wno-missing-field-initializers>)
# CI builds with warnings as errors so that a new warning cannot go unseen.
if(ORVEL_WERROR)
  target_compile_options(orvel_build_flags INTERFACE -Werror)
endif()
target_link_options(orvel_build_flags INTERFACE -pthread)
# GMime's pkg-config flags define _LARGEFILE64_SOURCE; defining it everywhere keeps the
# targets that use GMime on the shared precompiled headers (glibc only declares more).
target_compile_definitions(orvel_build_flags INTERFACE _LARGEFILE64_SOURCE)
if(ORVEL_SANITIZE)
  target_compile_options(orvel_build_flags INTERFACE -fsanitize=${ORVEL_SANITIZE} -fno-omit-frame-pointer)
  target_link_options(orvel_build_flags INTERFACE -fsanitize=${ORVEL_SANITIZE})
endif()
orvel_speed_flags(orvel_build_flags)

# orvel_library(<area> SRCS ... [DEPS ...] [PRIVATE_DEPS ...] [UNITY | NO_UNITY])
# Creates orvel_<area> with alias orvel::<area>; headers under libs/<area>/include.
# Sources build in unity batches unless NO_UNITY (UNITY is the default, kept for clarity).
function(orvel_library area)
  cmake_parse_arguments(ARG "UNITY;NO_UNITY" "" "SRCS;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(orvel_${area} STATIC ${ARG_SRCS})
  add_library(orvel::${area} ALIAS orvel_${area})
  target_include_directories(orvel_${area}
    PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
    PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_link_libraries(orvel_${area} PUBLIC ${ARG_DEPS} PRIVATE orvel_build_flags ${ARG_PRIVATE_DEPS})
  _orvel_unity_choice(unity library ${area} ${ARG_UNITY} ${ARG_NO_UNITY})
  orvel_speed_register(orvel_${area} library ${unity})
  # Public headers stay light: only the JSON forward declarations, never the full header,
  # nor the whole of Asio, the HTTP, MIME, HTML, ICU or logging libraries, or a test
  # framework, which would be parsed again by every source that includes the library.
  add_test(NAME ${area}.light_headers
    COMMAND sh -c "! grep -rnE '^#include +[<\"](nlohmann/json.hpp|asio.hpp|httplib.h|gmime/|gumbo.h|unicode/|spdlog/|gtest/|gmock/|benchmark/)' include"
    WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
  set_tests_properties(${area}.light_headers PROPERTIES LABELS ${area})
endfunction()

# orvel_test(<area> SRCS ... [DEPS ...] [UNITY | NO_UNITY] [SHARED_PROCESS | PROCESS_PER_CASE])
# One GoogleTest binary per library, labelled with its area (ctest -L <area>).
# Test sources build in unity batches unless NO_UNITY is given (see ORVEL_UNITY_TESTS).
# SHARED_PROCESS, PROCESS_PER_CASE: see orvel_discover_tests().
function(orvel_test area)
  cmake_parse_arguments(ARG "UNITY;NO_UNITY;SHARED_PROCESS;PROCESS_PER_CASE" "" "SRCS;DEPS" ${ARGN})
  set(target orvel_${area}_tests)
  add_executable(${target} ${ARG_SRCS})
  target_link_libraries(${target} PRIVATE orvel_build_flags ${ARG_DEPS} GTest::gmock GTest::gtest_main)
  orvel_test_flags(${target})
  _orvel_unity_choice(unity test ${area} ${ARG_UNITY} ${ARG_NO_UNITY})
  orvel_speed_register(${target} test ${unity})
  set(how)
  if(ARG_SHARED_PROCESS)
    set(how SHARED_PROCESS)
  elseif(ARG_PROCESS_PER_CASE)
    set(how PROCESS_PER_CASE)
  endif()
  orvel_discover_tests(${target} ${area} ${how})
endfunction()

# Cases of a test binary per process, and how long one process may run them.
set(ORVEL_CASES_PER_RUN 24 CACHE STRING "test cases run by one process of their binary")
set(ORVEL_TEST_RUN_LIMIT 600 CACHE STRING "seconds one process of a test binary may run")

# orvel_discover_tests(<target> <label> [SHARED_PROCESS | PROCESS_PER_CASE])
# One CTest test per GoogleTest case of <target>, by the name the discovery gives it,
# labelled <label>, run from the current source folder. The cases do not each start the
# binary (a start costs 20-45 ms of CPU, the suite has thousands of cases): at test time
# they are dealt into runs of at most ORVEL_CASES_PER_RUN cases, each run a fixture test
# <target>.shard_<i> that runs its cases in one process; each case's test requires its run
# and answers with the case's own result and output from the run's log
# (testing/tools/shared_run.sh, cmake/OrvelTestRuns.cmake). A case that crashes or hangs
# its run fails; the cases its run then did not reach run on their own.
# SHARED_PROCESS: one run of the whole binary, <target>.shared_run, for a binary whose cases
# share one expensive set-up by design (a private X server and session bus, one shell).
# PROCESS_PER_CASE: each case in a process of its own, for a binary whose cases need one.
function(orvel_discover_tests target label)
  cmake_parse_arguments(ARG "SHARED_PROCESS;PROCESS_PER_CASE" "" "" ${ARGN})
  if(ARG_PROCESS_PER_CASE)
    gtest_discover_tests(${target}
      DISCOVERY_MODE PRE_TEST
      PROPERTIES LABELS ${label}
      WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
    return()
  endif()
  set(runner ${PROJECT_SOURCE_DIR}/testing/tools/shared_run.sh)
  # The discovery puts the target's "emulator" before the binary in each case's command:
  # here the runner, which lists the cases through the binary and answers each from a run.
  set_target_properties(${target} PROPERTIES CROSSCOMPILING_EMULATOR "sh;${runner};--case")
  gtest_discover_tests(${target}
    DISCOVERY_MODE PRE_TEST
    PROPERTIES LABELS ${label}
    WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
  if(ARG_SHARED_PROCESS)
    set(runs "SHARED ${target}.shared_run")
  else()
    set(runs "PER_RUN ${ORVEL_CASES_PER_RUN}")
  endif()
  # Read after the discovery's own file, whose list of the cases it uses.
  set(plan ${CMAKE_CURRENT_BINARY_DIR}/${target}_runs.cmake)
  file(GENERATE OUTPUT ${plan} CONTENT "include(\"${PROJECT_SOURCE_DIR}/cmake/OrvelTestRuns.cmake\")
_orvel_test_runs(TARGET ${target} BINARY \"$<TARGET_FILE:${target}>\" LABEL ${label}
  RUNNER \"${runner}\" DIR \"${CMAKE_CURRENT_BINARY_DIR}/${target}.runs\"
  WORKDIR \"${CMAKE_CURRENT_SOURCE_DIR}\" LIMIT ${ORVEL_TEST_RUN_LIMIT} ${runs})
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${plan})
endfunction()

# orvel_fuzz(<name> AREA <area> SRCS ... [DEPS ...] [CORPUS dir] [RUNS n] [PROGRAM p]
#            [OPTIONS ...] [INCLUDES ...])
# Under g++ the targets of an area share one replay program, fuzz_<PROGRAM> (default: the
# area), whose driver runs the target named on its command line; each target keeps its own
# CTest smoke, fuzz_smoke.<name>. One program per area links the area's libraries once
# instead of once per target and parses their headers once, in one unity batch. With
# ORVEL_FUZZ=ON and clang 19 (scripts/fuzz) each target is a real libFuzzer binary,
# fuzz_<name>, listed with its corpus in <build>/fuzz_targets.txt and built by fuzz_all. OPTIONS
# (compile options) and INCLUDES (private include folders) go to the program that holds the
# target, so under g++ to the area's other targets too.
if(ORVEL_FUZZ)
  add_custom_target(fuzz_all)
  file(WRITE ${CMAKE_BINARY_DIR}/fuzz_targets.txt "")
endif()
function(orvel_fuzz name)
  cmake_parse_arguments(ARG "" "AREA;CORPUS;RUNS;PROGRAM" "SRCS;DEPS;OPTIONS;INCLUDES" ${ARGN})
  if(NOT ARG_RUNS)
    set(ARG_RUNS 20000)
  endif()
  if(ORVEL_FUZZ)
    set(target fuzz_${name})
    add_executable(${target} ${ARG_SRCS})
    target_link_libraries(${target} PRIVATE orvel_build_flags orvel_fuzz_entry ${ARG_DEPS})
    target_compile_definitions(${target} PRIVATE ORVEL_LIBFUZZER)
    target_compile_options(${target} PRIVATE -fsanitize=fuzzer ${ARG_OPTIONS})
    target_link_options(${target} PRIVATE -fsanitize=fuzzer)
    target_include_directories(${target} PRIVATE ${ARG_INCLUDES})
    # scripts/fuzz builds fuzz_all and runs each target listed, seeded from its corpus.
    add_dependencies(fuzz_all ${target})
    file(APPEND ${CMAKE_BINARY_DIR}/fuzz_targets.txt "${name}\t${ARG_CORPUS}\n")
    return()
  endif()
  if(NOT ARG_PROGRAM)
    set(ARG_PROGRAM ${ARG_AREA})
  endif()
  set(target fuzz_${ARG_PROGRAM})
  if(NOT TARGET ${target})
    add_executable(${target})
    # The replay harness is test code: the libraries it drives keep their optimisation.
    target_link_libraries(${target} PRIVATE orvel_build_flags orvel_fuzz_driver)
    orvel_test_flags(${target})
    _orvel_unity_choice(unity test ${ARG_PROGRAM} OFF OFF)
    orvel_speed_register(${target} test ${unity})
  endif()
  list(TRANSFORM ARG_SRCS PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/ REGEX "^[^/]")
  target_sources(${target} PRIVATE ${ARG_SRCS})
  target_link_libraries(${target} PRIVATE ${ARG_DEPS})
  target_compile_options(${target} PRIVATE ${ARG_OPTIONS})
  target_include_directories(${target} PRIVATE ${ARG_INCLUDES})
  set(args ${name} --runs=${ARG_RUNS})
  if(ARG_CORPUS)
    list(APPEND args ${ARG_CORPUS})
  endif()
  add_test(NAME fuzz_smoke.${name} COMMAND ${target} ${args})
  set_tests_properties(fuzz_smoke.${name} PROPERTIES LABELS "${ARG_AREA};fuzz")
endfunction()

# orvel_bench(<name> SRCS ... [DEPS ...] [UNITY | NO_UNITY]): a Google Benchmark program in
# build/bin. A program's sources build in unity batches like a test binary's: each benchmark
# source parses some 200,000 lines of headers, so an area keeps its benchmarks in one
# program (bench_<area> --benchmark_filter=... runs some of them) rather than one program per
# source; file-local names are spelt for their file, or kept in a namespace named after it,
# since the sources share one batch. The sources are registered, and so run, in the order
# given.
function(orvel_bench name)
  cmake_parse_arguments(ARG "UNITY;NO_UNITY" "" "SRCS;DEPS" ${ARGN})
  add_executable(bench_${name} ${ARG_SRCS})
  target_link_libraries(bench_${name} PRIVATE orvel_build_flags ${ARG_DEPS} benchmark::benchmark_main)
  target_include_directories(bench_${name} PRIVATE ${PROJECT_SOURCE_DIR}/bench/include)
  if(ORVEL_BENCH_DEBUG)
    target_compile_options(bench_${name} PRIVATE ${ORVEL_BENCH_DEBUG})
  endif()
  if(ORVEL_BENCH_OPTIMIZE)
    target_compile_options(bench_${name} PRIVATE ${ORVEL_BENCH_OPTIMIZE})
  endif()
  _orvel_unity_choice(unity bench ${name} ${ARG_UNITY} ${ARG_NO_UNITY})
  orvel_speed_register(bench_${name} bench ${unity})
endfunction()

# A test target that drives outside AI clients through the official MCP SDK (pinned in
# third_party/) and the orvel-mcp bridge (testing/sdk_client.h); without node or the SDK
# those tests fail rather than vanish.
function(orvel_sdk_client_test target)
  find_program(ORVEL_NODE_BINARY node)
  add_dependencies(${target} orvel-mcp)
  target_compile_definitions(${target} PRIVATE
    ORVEL_MCP_BINARY="$<TARGET_FILE:orvel-mcp>"
    ORVEL_NODE_BINARY="${ORVEL_NODE_BINARY}"
    ORVEL_MCP_SDK_DIR="${ORVEL_THIRD_PARTY}/@modelcontextprotocol/sdk"
    ORVEL_MCP_SDK_DRIVER="${PROJECT_SOURCE_DIR}/testing/mcp/sdk_driver.mjs")
endfunction()
