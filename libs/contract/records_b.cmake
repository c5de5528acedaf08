# Triage, verdict, workflow, knowledge, view, rule and saved-search edit records.
list(APPEND ORVEL_CONTRACT_SRCS
  src/types/triage.cpp
  src/types/flows.cpp
  src/types/knowledge.cpp
  src/types/view_edits.cpp
  src/types/body_facts.cpp
  src/types/triage_flows_catalogue.cpp
  src/actions.cpp
  src/action_ops.cpp
  src/docv1.cpp
  src/types/compose.cpp
  src/types/action_compose_catalogue.cpp)
list(APPEND ORVEL_CONTRACT_TEST_SRCS
  tests/triage_records_test.cpp
  tests/edit_records_test.cpp
  tests/stored_triage_text_test.cpp
  tests/action_records_test.cpp
  tests/document_test.cpp
  tests/compose_records_test.cpp)
