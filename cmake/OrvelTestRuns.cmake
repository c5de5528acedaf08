# Read by CTest, after the discovery of a test binary's cases, from the file that
# orvel_discover_tests() generates for the binary: deals the cases into runs of one process
# each. A run is a fixture test that runs its cases once (testing/tools/shared_run.sh --run);
# each case's test, as the discovery declared it, requires its run and answers from the
# run's log (ORVEL_CASE_LOG). Should anything not line up (no listing, the discovery's names
# and the listing differ in number), the cases keep no run and each runs on its own.

# The binary's listing of its cases, taken again when the binary changes.
function(_orvel_listing out binary dir workdir)
  set(listing "${dir}/cases.list")
  if(NOT EXISTS "${listing}" OR NOT "${listing}" IS_NEWER_THAN "${binary}")
    file(MAKE_DIRECTORY "${dir}")
    execute_process(COMMAND "${binary}" --gtest_list_tests
      WORKING_DIRECTORY "${workdir}" OUTPUT_FILE "${listing}.new" RESULT_VARIABLE status
      TIMEOUT 60)
    if(NOT status EQUAL 0)
      return()
    endif()
    file(RENAME "${listing}.new" "${listing}")
  endif()
  set(${out} "${listing}" PARENT_SCOPE)
endfunction()

# The cases of a listing as GoogleTest names them, in the order of the discovery's list.
function(_orvel_listed_cases out listing)
  file(READ "${listing}" text)
  # The comments (a parameter's value, a type) are free text. The discovery leaves a case
  # whose name would show a bracket out of its list: such a case is marked to keep the two
  # lists in step (it runs on its own). Then no comment, nor its semicolons, is left.
  string(REGEX REPLACE " +#[^\n]*\\[[^\n]*" " @unlisted" text "${text}")
  string(REGEX REPLACE " +#[^\n]*\\][^\n]*" " @unlisted" text "${text}")
  string(REGEX REPLACE " +#[^\n]*" "" text "${text}")
  string(REPLACE ";" "" text "${text}")
  string(REPLACE "\n" ";" lines "${text}")
  set(suite "")
  set(suite_unlisted "")
  set(names "")
  foreach(line IN LISTS lines)
    if(line MATCHES "^  +([^ ]+)( @unlisted)?$")
      if(NOT CMAKE_MATCH_2 AND NOT suite_unlisted)
        list(APPEND names "${suite}.${CMAKE_MATCH_1}")
      endif()
    elseif(line MATCHES "^([^ ]+)\\.( @unlisted)?$")
      set(suite "${CMAKE_MATCH_1}")
      set(suite_unlisted "${CMAKE_MATCH_2}")
    endif()
  endforeach()
  set(${out} "${names}" PARENT_SCOPE)
endfunction()

# _orvel_test_runs(TARGET t BINARY path LABEL l RUNNER sh-file DIR logs WORKDIR dir
#                  LIMIT seconds [PER_RUN n | SHARED name])
# PER_RUN: runs <t>.shard_<i> of at most n cases each, dealt round-robin so that each run
# gets a share of every suite's cases and the runs take about as long. SHARED: one run of
# the whole binary, named <name>. CTest reads this at every start: the runs are written
# once into a plan, named by what they are made of, and read from it until that changes.
function(_orvel_test_runs)
  cmake_parse_arguments(ARG "" "TARGET;BINARY;LABEL;RUNNER;DIR;WORKDIR;LIMIT;PER_RUN;SHARED" ""
    ${ARGN})
  set(cases "${${ARG_TARGET}_TESTS}")
  if(NOT EXISTS "${ARG_BINARY}" OR cases STREQUAL "")
    return()
  endif()
  _orvel_listing(listing "${ARG_BINARY}" "${ARG_DIR}" "${ARG_WORKDIR}")
  if(NOT listing)
    return()
  endif()
  file(MD5 "${listing}" listed)
  string(MD5 key "${ARGN}|${cases}|${listed}")
  set(plan "${ARG_DIR}/plan-${key}.cmake")
  if(NOT EXISTS "${plan}")
    file(GLOB old "${ARG_DIR}/plan-*.cmake")
    if(old)
      file(REMOVE ${old})
    endif()
    _orvel_write_plan("${plan}" "${listing}" ${ARGN})
  endif()
  include("${plan}")
endfunction()

# Writes the runs' tests and each case's tie to its run as CTest commands, in bracket
# arguments: a case's name may hold any character (a parameter's value).
function(_orvel_write_plan plan listing)
  cmake_parse_arguments(ARG "" "TARGET;BINARY;LABEL;RUNNER;DIR;WORKDIR;LIMIT;PER_RUN;SHARED" ""
    ${ARGN})
  set(cases "${${ARG_TARGET}_TESTS}")
  _orvel_listed_cases(names "${listing}")
  list(LENGTH cases count)
  list(LENGTH names listed)
  set(script "")
  if(NOT count EQUAL listed)
    # Out of step: no runs, every case on its own.
    file(WRITE "${plan}" "")
    return()
  endif()
  set(runs 1)
  if(ARG_PER_RUN)
    math(EXPR runs "(${count} + ${ARG_PER_RUN} - 1) / ${ARG_PER_RUN}")
  endif()
  set(eq "=")
  while("${cases}${ARG_DIR}${ARG_WORKDIR}${ARG_BINARY}${ARG_RUNNER}" MATCHES "]${eq}]")
    string(APPEND eq "=")
  endwhile()
  set(o "[${eq}[")
  set(c "]${eq}]")
  set(index 0)
  foreach(pair IN ZIP_LISTS cases names)
    math(EXPR run "${index} % ${runs}")
    math(EXPR index "${index} + 1")
    # A disabled case stays out of the runs as CTest leaves it out.
    if(NOT pair_1 MATCHES "(^|[./])DISABLED_")
      string(APPEND members_${run} " ${o}${pair_0}${c}")
      string(APPEND filter_${run} ":${pair_1}")
    endif()
  endforeach()
  math(EXPR last "${runs} - 1")
  math(EXPR test_limit "${ARG_LIMIT} + 60")
  foreach(run RANGE ${last})
    if(NOT filter_${run})
      continue()
    endif()
    if(ARG_SHARED)
      set(name "${ARG_SHARED}")
      set(options "")
    else()
      set(name "${ARG_TARGET}.shard_${run}")
      string(SUBSTRING "${filter_${run}}" 1 -1 options)
      set(options " ${o}--gtest_filter=${options}${c}")
    endif()
    set(log "${ARG_DIR}/${run}.log")
    string(APPEND script
      "add_test(${o}${name}${c} sh ${o}${ARG_RUNNER}${c} --run ${o}${log}${c} ${ARG_LIMIT} "
      "${o}${ARG_BINARY}${c}${options})\n"
      # A run outlives its limit only if timeout(1) could not stop it.
      "set_tests_properties(${o}${name}${c} PROPERTIES LABELS ${o}${ARG_LABEL}${c} "
      "FIXTURES_SETUP ${o}${name}${c} TIMEOUT ${test_limit} "
      "WORKING_DIRECTORY ${o}${ARG_WORKDIR}${c})\n"
      "set_tests_properties(${members_${run}} PROPERTIES FIXTURES_REQUIRED ${o}${name}${c} "
      "ENVIRONMENT ${o}ORVEL_CASE_LOG=${log}${c})\n")
  endforeach()
  if(ARG_SHARED)
    # Started early even without recorded costs: every case of the binary waits for it.
    string(APPEND script "set_tests_properties(${o}${ARG_SHARED}${c} PROPERTIES COST 10000)\n")
  endif()
  file(WRITE "${plan}.new" "${script}")
  file(RENAME "${plan}.new" "${plan}")
endfunction()
