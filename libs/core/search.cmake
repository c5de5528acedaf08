# Search grammar, view predicates and search compilation.
list(APPEND ORVEL_CORE_SRCS
  src/view.cpp
  src/view_json.cpp
  src/search_lex.cpp
  src/search_values.cpp
  src/search_parse.cpp
  src/search_compile.cpp
  src/search_remote.cpp
  src/search_json.cpp)
list(APPEND ORVEL_CORE_TEST_SRCS
  tests/view_test.cpp
  tests/search_parse_test.cpp
  tests/search_compile_test.cpp
  tests/search_sql_test.cpp)

# No crash and no hang on any query text; the smoke replays the seeds plus generated input.
orvel_fuzz(search AREA core
  SRCS tests/fuzz/search_fuzz.cpp
  DEPS orvel::core nlohmann_json::nlohmann_json
  CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/tests/fuzz/search_corpus
  RUNS 20000)
