#!/bin/sh
# Runs the cases of a test binary in a few processes rather than one process per case (a
# start of a test binary costs 20-45 ms of CPU, the suite has thousands of cases), while
# CTest still lists, reports and fails each case by its own name (orvel_discover_tests).
#   shared_run.sh --run <log> <seconds> <binary> [<options>...]
#       runs the binary once with the options (a --gtest_filter of its share of the cases),
#       its output in <log>, stopped after <seconds>; succeeds whatever the cases did, so
#       that each case is still asked for its own result
#   shared_run.sh --case <binary> --gtest_filter=<Suite.Name> ...
#       prints that case's lines of the run logged at $ORVEL_CASE_LOG and ends with its
#       result; a case the run did not settle is run on its own, as the options say
#   shared_run.sh --case <binary> <other options>
#       the binary itself (the discovery's listing)
set -u
end_line="orvel test run ended with status"
if [ "$1" = "--run" ]; then
  log=$2
  limit=$3
  binary=$4
  shift 4
  rm -f "$log"
  : >"$log"
  # timeout(1) stops the binary and the children it started; the end line tells its cases
  # whether the run ended by itself. The log is appended to: a child that outlives the
  # binary (a helper it left behind) and writes late would otherwise write at its own
  # place in the file, over the end line.
  timeout -k 20 "$limit" "$binary" "$@" >>"$log" 2>&1
  status=$?
  if [ "$status" = 124 ]; then
    echo "$end_line $status: stopped after $limit s" >>"$log"
  else
    echo "$end_line $status" >>"$log"
  fi
  echo "run of $binary ended with status $status; each case reports its own result"
  exit 0
fi
shift
binary=$1
shift
case "${1:-}" in
  --gtest_filter=*) name=${1#--gtest_filter=} ;;
  *) exec "$binary" "$@" ;;
esac
log=${ORVEL_CASE_LOG:-}
# A log older than the binary is of an earlier build (its run was left out: ctest -FA).
if [ -n "$log" ] && [ "$log" -nt "$binary" ]; then
  # Exit 0 passed or skipped, 1 failed: the case's lines are printed. Exit 2: the run did
  # not settle it (not run, or passed in a run that failed with no case to blame).
  awk -v name="$name" -v end_line="$end_line" '
    function ends(line, how) {
      return index(line, how cur " (") > 0 || index(line, how cur ", where") > 0
    }
    BEGIN { run = "[ RUN      ] "; cur = ""; mine = 0; verdict = "absent"; blamed = 0; status = "" }
    cur != "" {
      if (mine) text = text $0 "\n"
      if (ends($0, "[       OK ] ") || ends($0, "[  SKIPPED ] ")) {
        if (mine) verdict = "passed"
        cur = ""; mine = 0; next
      }
      if (ends($0, "[  FAILED  ] ")) {
        if (mine) verdict = "failed"
        blamed = 1; cur = ""; mine = 0; next
      }
    }
    index($0, end_line " ") == 1 {
      status = substr($0, length(end_line) + 2)
      next
    }
    index($0, run) > 0 {
      # A case starts, perhaps after output of the one before that did not end its line.
      cur = substr($0, index($0, run) + length(run))
      mine = cur == name
      if (mine) { verdict = "cut"; text = $0 "\n" }
    }
    END {
      if (cur != "") blamed = 1
      if (verdict == "passed" && (status == "0" || blamed)) { printf "%s", text; exit 0 }
      if (verdict == "failed") { printf "%s", text; exit 1 }
      if (verdict == "cut") {
        printf "%s", text
        print "this case did not end: its run ended while it ran (status " status ")"
        exit 1
      }
      if (verdict == "passed") print "passed, but its run ended with status " status " though no case failed"
      else if (status == "") print "its run did not finish"
      else print "its run (status " status ") did not run this case"
      exit 2
    }
  ' "$log"
  verdict=$?
  [ "$verdict" = 2 ] || exit "$verdict"
else
  echo "no run of this build of the binary at '${log}'"
fi
echo "running the case on its own"
exec "$binary" "$@"
