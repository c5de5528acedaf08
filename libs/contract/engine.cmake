# The codec engine, identifiers, wire primitives, errors and shared enumerations.
list(APPEND ORVEL_CONTRACT_SRCS
  src/catalogue.cpp
  src/common.cpp
  src/engine_types.cpp
  src/enums.cpp
  src/error.cpp
  src/inputs.cpp
  src/text_input.cpp
  src/operation.cpp
  src/read.cpp
  src/read_union.cpp
  src/schema.cpp
  src/uuid.cpp
  src/wire.cpp
  src/write.cpp)
list(APPEND ORVEL_CONTRACT_TEST_SRCS
  tests/codec_fixtures.cpp
  tests/codec_rules_test.cpp
  tests/primitives_test.cpp
  tests/schema_test.cpp)
