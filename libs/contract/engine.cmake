list(APPEND ORVEL_CONTRACT_SRCS src/placeholder.cpp)
list(APPEND ORVEL_CONTRACT_TEST_SRCS tests/placeholder_test.cpp)
