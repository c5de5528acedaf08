#!/bin/sh
# One process for every case of a test binary whose cases share an expensive set-up (an X
# server, a session bus, a shell), while CTest still lists, reports and fails each case by
# its own name.
#   shared_run.sh --run <log> <binary>
#       runs the whole binary once, its output in <log>; succeeds whatever the cases did, so
#       that each case is still asked for its own result
#   shared_run.sh <log> <binary> --gtest_list_tests ...
#       the binary's own listing, for the discovery of its cases
#   shared_run.sh <log> <binary> --gtest_filter=<Suite.Name> ...
#       prints that case's part of the run and ends with its result
set -u
if [ "$1" = "--run" ]; then
  log=$2
  binary=$3
  rm -f "$log"
  "$binary" >"$log" 2>&1
  status=$?
  echo "shared run ended with status $status" >>"$log"
  echo "shared run of $binary ended with status $status; each case reports its own result"
  exit 0
fi
log=$1
binary=$2
shift 2
case "${1:-}" in
  --gtest_filter=*) name=${1#--gtest_filter=} ;;
  *) exec "$binary" "$@" ;;
esac
if [ ! -f "$log" ]; then
  echo "no shared run output at $log: the case was not run"
  exit 1
fi
# The case's lines from its start to its end; the end line says how it went.
awk -v name="$name" '
  BEGIN { start = "[ RUN      ] " name; inside = 0; result = "" }
  !inside && $0 == start { inside = 1 }
  inside { print }
  inside && (index($0, "[       OK ] " name " (") == 1) { result = "ok"; exit }
  inside && (index($0, "[  FAILED  ] " name " (") == 1 || index($0, "[  FAILED  ] " name ", ") == 1) { result = "failed"; exit }
  inside && (index($0, "[  SKIPPED ] " name " (") == 1) { result = "skipped"; exit }
  END {
    if (result == "ok" || result == "skipped") exit 0
    if (result == "") {
      if (inside) print "the shared run ended during this case"
      else print "the shared run did not run this case"
    }
    exit 1
  }
' "$log"
