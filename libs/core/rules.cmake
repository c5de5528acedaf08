# System labels, snooze times, view lists and their SQL.
list(APPEND ORVEL_CORE_SRCS
  src/rules_text.cpp
  src/label_policy.cpp
  src/time_zone.cpp
  src/tz_footer.cpp
  src/time_snooze.cpp
  src/view_sql.cpp
  src/view_lists.cpp
  src/text_scan.cpp
  src/address_text.cpp
  src/relay.cpp
  src/gate.cpp
  src/addressing.cpp
  src/effective.cpp
  src/classify.cpp)
list(APPEND ORVEL_CORE_TEST_SRCS
  tests/label_policy_test.cpp
  tests/time_zone_test.cpp
  tests/time_snooze_test.cpp
  tests/view_sql_test.cpp
  tests/view_lists_test.cpp
  tests/relay_test.cpp
  tests/addressing_test.cpp
  tests/effective_test.cpp
  tests/classify_test.cpp)

