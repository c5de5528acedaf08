# Settings family: the settings catalogue, AI feature switches and the settings records.
list(APPEND ORVEL_CONTRACT_SRCS
  src/settings_rows.cpp
  src/settings.cpp
  src/ai_features.cpp
  src/types/settings_patch.cpp
  src/types/settings_values.cpp
  src/types/settings_register.cpp)
list(APPEND ORVEL_CONTRACT_TEST_SRCS
  tests/settings_catalogue_test.cpp
  tests/ai_features_test.cpp
  tests/settings_records_test.cpp)
