#!/bin/sh
# The answers of testing/tools/shared_run.sh: each case's result from a run's log, and a
# case its run did not settle run on its own (here a stand-in binary that says so).
#   shared_run_test.sh <shared_run.sh>
set -u
runner=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

# The stand-in binary: says it ran on its own and ends with $ALONE_STATUS; as a run, it
# prints $RUN_TEXT, sleeps $RUN_SLEEP seconds and ends with $RUN_STATUS.
cat >"$work/binary" <<'EOF'
#!/bin/sh
if [ -n "${RUN_TEXT:-}" ]; then
  printf '%s\n' "$RUN_TEXT"
  sleep "${RUN_SLEEP:-0}"
  exit "${RUN_STATUS:-0}"
fi
echo "alone $*"
exit "${ALONE_STATUS:-0}"
EOF
chmod +x "$work/binary"
sleep 1

run_ok='[ RUN      ] S.A
a says hello
[       OK ] S.A (1 ms)
[ RUN      ] S.AB
ab says hello
[       OK ] S.AB (2 ms)'
run_failed='[ RUN      ] S.A
[       OK ] S.A (1 ms)
[ RUN      ] S.F
f.cpp:3: Failure
[  FAILED  ] S.F (0 ms)
[ RUN      ] I/P.C/0
p.cpp:9: Failure
[  FAILED  ] I/P.C/0, where GetParam() = 4 (0 ms)
[ RUN      ] S.K
no newline here[  SKIPPED ] S.K (0 ms)
[==========] 4 tests from 2 test suites ran. (3 ms total)
[  FAILED  ] S.F'
run_cut='[ RUN      ] S.A
[       OK ] S.A (1 ms)
[ RUN      ] S.C
about to crash'

# check <what> <log text> <end line> <case> <expected status> <expected text> [<absent text>]
check() {
  printf '%s\n%s\n' "$2" "$3" >"$work/run.log"
  out=$(ORVEL_CASE_LOG="$work/run.log" ALONE_STATUS=7 sh "$runner" --case "$work/binary" \
    "--gtest_filter=$4" --gtest_also_run_disabled_tests 2>&1)
  status=$?
  if [ "$status" != "$5" ]; then
    echo "FAIL $1: status $status, expected $5"; echo "$out"; failures=$((failures + 1))
  elif ! printf '%s' "$out" | grep -qF -- "$6"; then
    echo "FAIL $1: no '$6' in"; echo "$out"; failures=$((failures + 1))
  elif [ -n "${7:-}" ] && printf '%s' "$out" | grep -qF -- "$7"; then
    echo "FAIL $1: '$7' in"; echo "$out"; failures=$((failures + 1))
  fi
}
end="orvel test run ended with status"
check "passed, its own lines only" "$run_ok" "$end 0" S.A 0 "a says hello" "ab says"
check "a name that starts another" "$run_ok" "$end 0" S.AB 0 "ab says hello" "a says"
check "failed" "$run_failed" "$end 1" S.F 1 "f.cpp:3: Failure"
check "failed with a parameter" "$run_failed" "$end 1" I/P.C/0 1 "p.cpp:9: Failure" "did not end"
check "skipped after unended output" "$run_failed" "$end 1" S.K 0 "[  SKIPPED ] S.K"
check "passed beside a failure" "$run_failed" "$end 1" S.A 0 "[       OK ] S.A" "alone"
check "crashed its run" "$run_cut" "$end 134" S.C 1 "about to crash"
check "hung its run" "$run_cut" "$end 124: stopped after 600 s" S.C 1 "stopped after 600 s"
check "passed before a crash" "$run_cut" "$end 134" S.A 0 "[       OK ] S.A" "alone"
check "not reached by its run" "$run_cut" "$end 134" S.Z 7 "alone --gtest_filter=S.Z"
check "run failed, no case to blame" "$run_ok" "$end 3" S.A 7 "alone --gtest_filter=S.A"
check "run never ended" "$run_ok" "" S.A 7 "alone --gtest_filter=S.A"

# No log, or one of an earlier build: the case runs on its own.
out=$(ALONE_STATUS=0 sh "$runner" --case "$work/binary" --gtest_filter=S.A 2>&1)
echo "$out" | grep -qF "alone --gtest_filter=S.A" || { echo "FAIL no log: $out"; failures=$((failures + 1)); }
printf '%s\n%s\n' "$run_ok" "$end 0" >"$work/old.log"
touch -d '-1 hour' "$work/old.log"
out=$(ORVEL_CASE_LOG="$work/old.log" sh "$runner" --case "$work/binary" --gtest_filter=S.A 2>&1)
echo "$out" | grep -qF "alone --gtest_filter=S.A" || { echo "FAIL old log: $out"; failures=$((failures + 1)); }

# The run: its status ends the log, a run over its limit is stopped, and the runner succeeds.
RUN_TEXT="[ RUN      ] S.A" RUN_STATUS=5 sh "$runner" --run "$work/r.log" 10 "$work/binary" >/dev/null
status=$?
[ "$status" = 0 ] && [ "$(tail -n 1 "$work/r.log")" = "$end 5" ] ||
  { echo "FAIL run status: $status, $(cat "$work/r.log")"; failures=$((failures + 1)); }
RUN_TEXT="[ RUN      ] S.A" RUN_SLEEP=30 sh "$runner" --run "$work/r.log" 1 "$work/binary" >/dev/null
status=$?
[ "$status" = 0 ] && [ "$(tail -n 1 "$work/r.log")" = "$end 124: stopped after 1 s" ] ||
  { echo "FAIL run limit: $status, $(cat "$work/r.log")"; failures=$((failures + 1)); }

[ "$failures" = 0 ] && echo "all answers as expected"
[ "$failures" = 0 ]
