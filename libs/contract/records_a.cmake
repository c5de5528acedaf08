# Common, query, people, MCP-input and calendar records (types/common, query, people, mcp, sync).
list(APPEND ORVEL_CONTRACT_SRCS
  src/types/common.cpp
  src/types/mcp.cpp
  src/types/people.cpp
  src/types/query.cpp
  src/types/records_a_catalogue.cpp
  src/types/sync.cpp)
list(APPEND ORVEL_CONTRACT_TEST_SRCS
  tests/records_a_common_test.cpp
  tests/records_a_query_test.cpp
  tests/records_a_people_test.cpp
  tests/records_a_calendar_test.cpp)
