# Build speed for every target made by the helpers in OrvelHelpers.cmake, and for every
# other target that links orvel_build_flags (the executables of apps/):
#
# - Precompiled headers (ORVEL_PCH, see there). The heavy common headers
#   (GoogleTest/GMock in test binaries, nlohmann/json, fmt where the target links it, Asio
#   where it links orvel::asio) are compiled once per flavour in a small host target and
#   reused by every target of that flavour (REUSE_FROM). A precompiled header only works
#   where the macros it reads are defined alike, so fmt (FMT_SHARED) and Asio
#   (ASIO_STANDALONE) make flavours of their own; -Winvalid-pch reports any target where
#   the header is not used after all.
# - Unity batches for test binaries and libraries. Every source can share a batch with
#   any other of its target: file-local names are spelt for their file.
# - A faster linker and, optionally, split DWARF.

# With g++ 12 each precompiled header is over 100 MB and loading it costs a few seconds
# per translation unit: measured per unity batch it saves 1-2 s where Asio or GMock are
# used heavily and costs 2-5 s elsewhere, and over a clean build it costs more than it
# saves. Every source includes what it uses, so the build does not depend on it.
option(ORVEL_PCH "Precompile the heavy common headers (g++)" OFF)
option(ORVEL_UNITY_BUILD "Build test binaries and libraries in unity batches" ON)
# Every batch compiles (and in a library optimises) the inline code of the headers it
# uses again: batches of 32 instead of 16 cost a clean build about a tenth less (the
# libraries a fifth); the largest batch of 32 (sync tests) peaks near 2.6 GB. A target's
# sources are spread evenly over as few batches as this size allows, so that no small
# last batch pays for parsing the common headers once more (37 sources: one batch, not
# 32 + 5). Batches of 48 instead of 40 put the sync and runtime libraries in two batches
# instead of three (the runtime's peak at 3.3 GB, below the triage tests' 3.4 GB) and the
# query and HTML libraries in one instead of two.
set(ORVEL_UNITY_BATCH_SIZE 48 CACHE STRING "Most sources in one unity batch")
# Build folders configured with an earlier default move to the new one, so that every
# build groups the sources as a clean clone does (and finds the same name clashes).
if(ORVEL_UNITY_BATCH_SIZE EQUAL 16 OR ORVEL_UNITY_BATCH_SIZE EQUAL 32
   OR ORVEL_UNITY_BATCH_SIZE EQUAL 40)
  set(ORVEL_UNITY_BATCH_SIZE 48 CACHE STRING "Most sources in one unity batch" FORCE)
endif()
# Targets whose batches would outgrow the memory Ninja allows each compile (ORVEL_COMPILE_MB,
# below) keep batches of at most 40: the runtime tests (47 sources: batches of 24 peak at
# 3.3 GB).
set(_orvel_unity_batch_cap_orvel_runtime_tests 40)
# The triage tests' 29 sources in one batch peak at 3.7 GB: two batches stay near 2 GB each.
set(_orvel_unity_batch_cap_orvel_triage_tests 20)
# A batch can take a few GB to compile and a test binary's link over 1 GB: on a machine with
# many cores and little memory, as many such jobs as cores exhaust it (a 15-core machine with
# 23 GB lost compiles that way while its links ran 15 at a time). Ninja runs at most one
# compile per ORVEL_COMPILE_MB and the links in the memory left beside them, both worked out
# from the memory free when the build is configured (scripts/test configures on every run);
# where not even one link fits beside the compiles, links wait for a compile slot instead.
# 4000: with g++ collecting from 2 GB on (below) the largest batches peak at 3.5-3.84 GB (the
# sync tests' second batch the most), where they peaked at 2.8-3.3 GB collecting from 1 GB.
set(ORVEL_COMPILE_MB 4000 CACHE STRING "Peak memory (MB) allowed for one compile")
if(ORVEL_COMPILE_MB EQUAL 3500)
  set(ORVEL_COMPILE_MB 4000 CACHE STRING "Peak memory (MB) allowed for one compile" FORCE)
endif()
set(ORVEL_LINK_MB 1300 CACHE STRING "Peak memory (MB) allowed for one link")
cmake_host_system_information(RESULT _orvel_mem_total QUERY TOTAL_PHYSICAL_MEMORY)
cmake_host_system_information(RESULT _orvel_mem_free QUERY AVAILABLE_PHYSICAL_MEMORY)
set(_orvel_mem_mb ${_orvel_mem_total})
if(_orvel_mem_free GREATER 0 AND _orvel_mem_free LESS _orvel_mem_total)
  set(_orvel_mem_mb ${_orvel_mem_free})
endif()
# What the largest batches need depends on when g++ collects its garbage (ORVEL_GCC_GC_HEAP_MB,
# below): a machine that cannot hold one compile of ORVEL_COMPILE_MB beside a link has g++
# collect from 1 GB on, where they peak at 3.3 GB, so that its single compile still fits.
set(_orvel_compile_mb ${ORVEL_COMPILE_MB})
set(_orvel_small_memory OFF)
math(EXPR _orvel_one_compile_mb "${ORVEL_COMPILE_MB} + ${ORVEL_LINK_MB}")
if(_orvel_mem_mb LESS _orvel_one_compile_mb AND ORVEL_COMPILE_MB GREATER 3500)
  set(_orvel_compile_mb 3500)
  set(_orvel_small_memory ON)
endif()
math(EXPR _orvel_compile_jobs "(${_orvel_mem_mb} - ${ORVEL_LINK_MB}) / ${_orvel_compile_mb}")
if(_orvel_compile_jobs LESS 1)
  set(_orvel_compile_jobs 1)
endif()
math(EXPR _orvel_link_jobs "(${_orvel_mem_mb} - ${_orvel_compile_jobs} * ${_orvel_compile_mb}) / ${ORVEL_LINK_MB}")
if(_orvel_link_jobs LESS 1)
  set_property(GLOBAL APPEND PROPERTY JOB_POOLS orvel_compile=${_orvel_compile_jobs})
  set(CMAKE_JOB_POOL_LINK orvel_compile)
else()
  set_property(GLOBAL APPEND PROPERTY JOB_POOLS orvel_compile=${_orvel_compile_jobs}
    orvel_link=${_orvel_link_jobs})
  set(CMAKE_JOB_POOL_LINK orvel_link)
endif()
set(CMAKE_JOB_POOL_COMPILE orvel_compile)
set(_orvel_heap_note "")
if(_orvel_small_memory)
  set(_orvel_heap_note " (g++ collects from 1 GB on)")
endif()
message(STATUS "orvel: ${_orvel_mem_mb} MB free: ${_orvel_compile_jobs} compiles at a time, "
  "${_orvel_link_jobs} links beside them${_orvel_heap_note}")
set(ORVEL_PCH_MIN_SOURCES 4 CACHE STRING
  "Fewest sources that justify a precompiled-header flavour of their own")
# g++ collects its own garbage each time its heap has doubled since the last collection,
# from 128 MB on: in the larger batches that is a tenth of the compile. Collecting from 1 GB
# on costs 8-9% less CPU time per batch (measured on the store library and the kernel tests)
# for about a quarter more peak memory. From 2 GB on it costs 6-8% less again (both compiled
# side by side: the query tests' batch 85.5 CPU-s at 1 GB, 78.7 at 2 GB, its peak from 3.21
# to 3.76 GB; the actions library's batch 55.3 and 50.7, from 2.30 to 2.52 GB; the store
# tests' 45.2 and 42.1, 2.1 GB either way): what a batch holds at 1 GB is mostly still in
# use, so that collection frees little. The largest batches peak a
# tenth to a quarter higher (ORVEL_COMPILE_MB allows for it). 0 keeps g++'s default.
set(ORVEL_GCC_GC_HEAP_MB 2048 CACHE STRING "Heap size (MB) below which g++ does not collect garbage (0: its default)")
if(ORVEL_GCC_GC_HEAP_MB EQUAL 1024)
  set(ORVEL_GCC_GC_HEAP_MB 2048 CACHE STRING "Heap size (MB) below which g++ does not collect garbage (0: its default)" FORCE)
endif()
set(ORVEL_LINKER lld CACHE STRING "Linker passed as -fuse-ld= (lld, mold, gold, bfd); empty: the compiler's")
option(ORVEL_SPLIT_DWARF "Keep debug info in .dwo files beside the objects (faster links)" OFF)
# Test sources are assertions and fixtures: optimising them costs a third of their compile
# time and buys nothing, since the code under test keeps the build type's optimisation.
set(ORVEL_TEST_OPTIMIZE -O0 CACHE STRING "Optimisation flag of test sources (empty: the build type's)")
# A failing assertion names its file and line without debug info, and the libraries under
# test keep theirs for backtraces; test sources without it compile a tenth faster and
# link smaller binaries.
set(ORVEL_TEST_DEBUG -g0 CACHE STRING "Debug-info flag of test sources (empty: the build type's)")
# Libraries whose time at run time goes to SQLite (a C target, unaffected), the network and
# waiting on the transaction thread rather than to loops of their own compile at
# ORVEL_LIGHT_OPTIMIZE instead of the build type's -O2: of a sync batch's compile, four
# fifths are optimisation and code generation spread thinly over every pass. -O1 cuts the
# sync batches' CPU time by a fifth and the actions batch's by a third, while the first-sync
# benchmark keeps its CPU time per message and the actions benchmarks their times. A library
# goes on this list only with its benchmark measured before and after.
set(ORVEL_LIGHT_OPTIMIZE -O1 CACHE STRING "Optimisation flag of the libraries in ORVEL_LIGHT_OPTIMIZE_LIBRARIES (empty: the build type's)")
set(ORVEL_LIGHT_OPTIMIZE_LIBRARIES sync actions CACHE STRING "Libraries (areas) compiled at ORVEL_LIGHT_OPTIMIZE")
# CI runs the tests and never a benchmark or a debugger, so .ci/run compiles every library
# (and every program, see _orvel_apply_program_flags) without debug info and at -Og: at -O1
# without debug info the store batch fell from 50 to 33 user CPU-s and the Google clients'
# batch from 38 to 29, their objects from 11 MB to 2 MB each; -Og, which leaves out the
# passes of -O1 that do not keep code debuggable but keeps its early inlining, takes the
# actions batch from 67 to 52 CPU-s more (at -O0 it costs 56: every inline function it uses
# is emitted). A failing CI test still names its library functions by symbol. scripts/test
# and scripts/run keep the build type's flags.
set(ORVEL_LIBRARY_OPTIMIZE "" CACHE STRING "Optimisation flag of every library and program, over ORVEL_LIGHT_OPTIMIZE (empty: the build type's)")
set(ORVEL_LIBRARY_DEBUG "" CACHE STRING "Debug-info flag of every library and program (empty: the build type's)")
# Benchmarks keep the build type's optimisation (their numbers mean nothing without it) but
# need no debug info to be read in a profiler by symbol; without it they compile a third
# faster.
set(ORVEL_BENCH_DEBUG -g0 CACHE STRING "Debug-info flag of benchmark sources (empty: the build type's)")
# CI builds the benchmarks only to prove that they still compile and link and never runs them
# there, so it compiles them at -Og (.ci/run): like the libraries they call many small inline
# functions, which -O0 emits one by one, so -Og costs an eighth less CPU time than -O0 (the
# flows and actions benchmark batches: 24.1 and 26.1 CPU-s at -O0, 21.0 and 22.6 at -Og). The
# test sources are the other way round (the contract tests' batch: 74.6 at -O0, 84.1 at
# -Og). A benchmark run needs the build type's optimisation, the default.
set(ORVEL_BENCH_OPTIMIZE "" CACHE STRING "Optimisation flag of benchmark sources (empty: the build type's)")

# Every library builds in unity batches unless orvel_library() says NO_UNITY: a library
# compiled source by source parses its common headers once per file (measured on the
# actions, compose and llm libraries: about twice the CPU time of one batch).

if(ORVEL_LINKER)
  include(CheckLinkerFlag)
  check_linker_flag(CXX -fuse-ld=${ORVEL_LINKER} ORVEL_HAVE_LINKER_${ORVEL_LINKER})
  if(NOT ORVEL_HAVE_LINKER_${ORVEL_LINKER})
    message(WARNING "Linker ${ORVEL_LINKER} not usable; using the compiler's default")
  endif()
endif()

# Compile and link options every target shares, attached to orvel_build_flags.
function(orvel_speed_flags target)
  set(heap ${ORVEL_GCC_GC_HEAP_MB})
  if(_orvel_small_memory AND heap GREATER 1024)
    set(heap 1024)
  endif()
  if(heap GREATER 0)
    math(EXPR kb "${heap} * 1024")
    target_compile_options(${target} INTERFACE
      $<$<COMPILE_LANG_AND_ID:CXX,GNU>:--param=ggc-min-heapsize=${kb}>)
  endif()
  if(ORVEL_LINKER AND ORVEL_HAVE_LINKER_${ORVEL_LINKER})
    target_link_options(${target} INTERFACE -fuse-ld=${ORVEL_LINKER})
  endif()
  if(ORVEL_SPLIT_DWARF)
    target_compile_options(${target} INTERFACE $<$<CONFIG:Debug,RelWithDebInfo>:-gsplit-dwarf>)
  endif()
endfunction()

# Flags of test sources only (orvel_test() and the precompiled headers of test flavours).
function(orvel_test_flags target)
  if(ORVEL_TEST_OPTIMIZE)
    target_compile_options(${target} PRIVATE ${ORVEL_TEST_OPTIMIZE})
  endif()
  if(ORVEL_TEST_DEBUG)
    target_compile_options(${target} PRIVATE ${ORVEL_TEST_DEBUG})
  endif()
endfunction()

# _orvel_unity_choice(<out> <kind> <area> [UNITY-flag] [NO_UNITY-flag])
function(_orvel_unity_choice out kind area unity no_unity)
  if(NOT ORVEL_UNITY_BUILD OR (no_unity AND NOT unity))
    set(on OFF)
  else()
    set(on ON)
  endif()
  set(${out} ${on} PARENT_SCOPE)
endfunction()

# orvel_speed_register(<target> <library|test> <unity ON|OFF>)
# Called from the directory that defines the target.
function(orvel_speed_register target kind unity)
  set_property(TARGET ${target} PROPERTY ORVEL_KIND ${kind})
  if(kind STREQUAL "library")
    string(REGEX REPLACE "^orvel_" "" area ${target})
    set(optimize "")
    if(ORVEL_LIBRARY_OPTIMIZE)
      set(optimize ${ORVEL_LIBRARY_OPTIMIZE})
    elseif(ORVEL_LIGHT_OPTIMIZE AND area IN_LIST ORVEL_LIGHT_OPTIMIZE_LIBRARIES)
      set(optimize ${ORVEL_LIGHT_OPTIMIZE})
    endif()
    # Only in optimised builds: a Debug build keeps its -O0 and its full debug info.
    if(optimize)
      target_compile_options(${target} PRIVATE
        $<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:${optimize}>)
    endif()
    if(ORVEL_LIBRARY_DEBUG)
      target_compile_options(${target} PRIVATE
        $<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:${ORVEL_LIBRARY_DEBUG}>)
    endif()
  endif()
  if(NOT unity)
    return()
  endif()
  get_target_property(sources ${target} SOURCES)
  list(FILTER sources INCLUDE REGEX "\\.(cpp|cc|cxx)$")
  list(LENGTH sources count)
  set(most ${ORVEL_UNITY_BATCH_SIZE})
  if(DEFINED _orvel_unity_batch_cap_${target} AND most GREATER _orvel_unity_batch_cap_${target})
    set(most ${_orvel_unity_batch_cap_${target}})
  endif()
  set(size ${most})
  if(count GREATER 0)
    math(EXPR batches "(${count} + ${most} - 1) / ${most}")
    math(EXPR size "(${count} + ${batches} - 1) / ${batches}")
  endif()
  set_target_properties(${target} PROPERTIES
    UNITY_BUILD ON
    UNITY_BUILD_BATCH_SIZE ${size})
  # In a batch every source is an included file, so g++ takes the file-local types of the
  # sources (coroutine frames, lambdas) for types of a header and warns on each use.
  target_compile_options(${target} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
endfunction()

# --- precompiled headers ------------------------------------------------------------

# The headers of each part of a flavour.
set(_orvel_pch_std <string> <string_view> <vector> <map> <optional> <variant> <expected>
  <memory> <functional> <algorithm> <utility> <cstdint>)
set(_orvel_pch_json <nlohmann/json.hpp>)
set(_orvel_pch_fmt <fmt/format.h>)
set(_orvel_pch_asio <asio.hpp>)
set(_orvel_pch_gtest <gtest/gtest.h> <gmock/gmock.h>)
# What a host links to see each part's headers with the consumers' definitions.
set(_orvel_pch_link_json nlohmann_json::nlohmann_json)
set(_orvel_pch_link_fmt fmt::fmt)
set(_orvel_pch_link_asio orvel_asio)
set(_orvel_pch_link_gtest GTest::gmock)

# Appends to <out> the targets reachable from <target> whose usage requirements
# (definitions, include paths) reach its compilation.
function(_orvel_compile_closure target out)
  set(seen ${${out}})
  set(queue ${target})
  while(queue)
    list(POP_FRONT queue t)
    if(NOT TARGET ${t} OR t IN_LIST seen)
      continue()
    endif()
    get_target_property(aliased ${t} ALIASED_TARGET)
    if(aliased)
      set(t ${aliased})
      if(t IN_LIST seen)
        continue()
      endif()
    endif()
    list(APPEND seen ${t})
    set(deps "")
    if(t STREQUAL target)
      get_target_property(deps ${t} LINK_LIBRARIES)
    endif()
    get_target_property(iface ${t} INTERFACE_LINK_LIBRARIES)
    foreach(d ${deps} ${iface})
      # Link-only entries and other generator expressions carry no definitions here.
      if(d AND NOT d MATCHES "^\\$<" AND NOT d MATCHES "^::@")
        list(APPEND queue ${d})
      endif()
    endforeach()
  endwhile()
  set(${out} ${seen} PARENT_SCOPE)
endfunction()

# Sets <out> to the flavour (a list of parts) that suits <target> before demotion.
function(_orvel_pch_flavour target out)
  get_target_property(kind ${target} ORVEL_KIND)
  set(closure "")
  _orvel_compile_closure(${target} closure)
  set(parts "")
  if(kind STREQUAL "test")
    list(APPEND parts gtest)
  endif()
  if("nlohmann_json::nlohmann_json" IN_LIST closure)
    list(APPEND parts json)
  endif()
  # fmt only in libraries: test binaries and programs rarely use it directly.
  if(kind STREQUAL "library")
    if("fmt::fmt" IN_LIST closure)
      list(APPEND parts fmt)
    endif()
  endif()
  if("orvel_asio" IN_LIST closure)
    list(APPEND parts asio)
  endif()
  set(${out} ${parts} PARENT_SCOPE)
endfunction()

function(_orvel_cxx_source_count target out)
  get_target_property(sources ${target} SOURCES)
  set(n 0)
  foreach(src ${sources})
    if(src MATCHES "\\.(cpp|cc|cxx)$")
      math(EXPR n "${n} + 1")
    endif()
  endforeach()
  set(${out} ${n} PARENT_SCOPE)
endfunction()

# Creates (once) the host target that compiles the precompiled header of a flavour.
function(_orvel_pch_host parts out)
  string(REPLACE ";" "_" name "${parts}")
  set(host orvel_pch_${name})
  if(NOT TARGET ${host})
    set(src ${CMAKE_BINARY_DIR}/pch/${host}.cpp)
    file(CONFIGURE OUTPUT ${src} CONTENT "// Compiles the precompiled header of ${host}.\n")
    add_library(${host} OBJECT ${src})
    set(headers ${_orvel_pch_std})
    set(links orvel_build_flags)
    # Test flavours compile with the test sources' flags, or the header would not load.
    if("gtest" IN_LIST parts)
      orvel_test_flags(${host})
    endif()
    foreach(part ${parts})
      list(APPEND headers ${_orvel_pch_${part}})
      list(APPEND links ${_orvel_pch_link_${part}})
    endforeach()
    target_link_libraries(${host} PRIVATE ${links})
    target_precompile_headers(${host} PRIVATE ${headers})
  endif()
  set(${out} ${host} PARENT_SCOPE)
endfunction()

# All targets of the tree that link orvel_build_flags, whether a helper made them or not.
function(_orvel_collect_targets dir out)
  set(found ${${out}})
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(t ${targets})
    get_target_property(type ${t} TYPE)
    if(NOT type MATCHES "^(STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY|EXECUTABLE)$")
      continue()
    endif()
    get_target_property(links ${t} LINK_LIBRARIES)
    if("orvel_build_flags" IN_LIST links)
      list(APPEND found ${t})
    endif()
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub ${subdirs})
    _orvel_collect_targets(${sub} found)
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

# Runs once every directory has declared its targets: picks each target's flavour,
# demotes flavours too small to pay for their header (dropping Asio, then fmt), and
# points each target at its flavour's host.
function(_orvel_apply_pch)
  set(targets "")
  _orvel_collect_targets(${CMAKE_SOURCE_DIR} targets)
  set(flavours "")
  foreach(t ${targets})
    get_target_property(kind ${t} ORVEL_KIND)
    if(NOT kind)
      set_property(TARGET ${t} PROPERTY ORVEL_KIND program)
    endif()
    _orvel_pch_flavour(${t} parts)
    string(REPLACE ";" "+" key "${parts}")
    set(flavour_${t} ${key})
    _orvel_cxx_source_count(${t} n)
    set(count_${t} ${n})
    if(NOT DEFINED sources_${key})
      set(sources_${key} 0)
      list(APPEND flavours ${key})
    endif()
    math(EXPR sources_${key} "${sources_${key}} + ${n}")
  endforeach()

  # A flavour with too few sources of its own falls back to a smaller one.
  set(finals "")
  foreach(key ${flavours})
    set(final ${key})
    foreach(drop asio fmt)
      if(DEFINED sources_${final} AND sources_${final} GREATER_EQUAL ORVEL_PCH_MIN_SOURCES)
        break()
      endif()
      string(REPLACE "+" ";" parts "${final}")
      list(REMOVE_ITEM parts ${drop})
      string(REPLACE ";" "+" final "${parts}")
    endforeach()
    set(final_${key} ${final})
    if(NOT final IN_LIST finals)
      list(APPEND finals ${final})
      set(total_${final} 0)
    endif()
    math(EXPR total_${final} "${total_${final}} + ${sources_${key}}")
  endforeach()

  foreach(t ${targets})
    set(key ${final_${flavour_${t}}})
    # Loading a precompiled header costs seconds: not worth it for sources that would
    # not have read the heavy headers anyway.
    if("${key}" STREQUAL "" OR count_${t} EQUAL 0 OR total_${key} LESS ORVEL_PCH_MIN_SOURCES)
      continue()
    endif()
    string(REPLACE "+" ";" parts "${key}")
    _orvel_pch_host("${parts}" host)
    target_precompile_headers(${t} REUSE_FROM ${host})
  endforeach()
endfunction()

if(ORVEL_PCH AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL _orvel_apply_pch)
endif()

# The programs and the test servers and fakes (every target of orvel_build_flags that is
# neither a library, a test binary nor a benchmark) compile with the libraries' flags where
# those are set: CI sets them, and these targets would otherwise keep the build type's
# -O2 -g1, some 130 CPU-s of a clean CI build.
function(_orvel_apply_program_flags)
  set(targets "")
  _orvel_collect_targets(${CMAKE_SOURCE_DIR} targets)
  foreach(t ${targets})
    get_target_property(kind ${t} ORVEL_KIND)
    if(kind AND NOT kind STREQUAL "program")
      continue()
    endif()
    foreach(flag ${ORVEL_LIBRARY_OPTIMIZE} ${ORVEL_LIBRARY_DEBUG})
      target_compile_options(${t} PRIVATE
        $<$<AND:$<COMPILE_LANGUAGE:CXX>,$<CONFIG:Release,RelWithDebInfo,MinSizeRel>>:${flag}>)
    endforeach()
  endforeach()
endfunction()

if(ORVEL_LIBRARY_OPTIMIZE OR ORVEL_LIBRARY_DEBUG)
  cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL _orvel_apply_program_flags)
endif()
