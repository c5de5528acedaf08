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
  src/classify.cpp
  src/rrule_text.cpp
  src/rrule_parse.cpp
  src/rrule_series.cpp
  src/rrule_expand.cpp
  src/rrule_write.cpp
  src/mail_event_source.cpp
  src/mail_event.cpp
  src/mail_event_link.cpp
  src/conference.cpp)
list(APPEND ORVEL_CORE_TEST_SRCS
  tests/label_policy_test.cpp
  tests/time_zone_test.cpp
  tests/time_snooze_test.cpp
  tests/view_sql_test.cpp
  tests/view_lists_test.cpp
  tests/relay_test.cpp
  tests/addressing_test.cpp
  tests/effective_test.cpp
  tests/classify_test.cpp
  tests/rrule_test.cpp
  tests/rrule_rfc_test.cpp
  tests/mail_event_test.cpp
  tests/conference_test.cpp)


# No crash, hang or runaway expansion on any recurrence lines.
orvel_fuzz(rrule AREA core
  SRCS tests/fuzz/rrule_fuzz.cpp
  DEPS orvel::core
  CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/tests/fuzz/rrule_corpus
  RUNS 20000)
