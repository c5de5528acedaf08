list(APPEND ORVEL_CORE_SRCS src/placeholder_search.cpp)
