# Schema scripts of every area, embedded into orvel_store.
#
#   orvel_schema_scripts(
#     SCRIPTS  schema/10_sync.sql              # top-level declarative script(s)
#     BASELINE schema/baseline/10_sync.sql     # optional: the same file as it stood at v10
#     RUNTIME  schema/runtime/llm_call_log.sql # optional: tables ensured at every open
#     MIGRATIONS schema/migrations/0013_x.sql  # optional: next links of the chain
#     SWEEP    schema/sweep/50_digests.sql     # optional: an orphan sweep of the area's rows
#     UNUSED   schema/unused/30_participant.sql # optional: when a shared row is unused
#     ACCOUNT_ROWS schema/account_rows/30_senders.sql # optional: what an erase reads first
#     STATEMENTS schema/statements/10_message_fts.sql # optional: what the store runs for it
#     KEEPS    schema/keeps/20_messages.sql     # optional: what the trim of old mail keeps
#     VIEWS    schema/views/20_actions.sql)     # optional: the area's published read side
#
# A sweep script is one DELETE of the area's rows that an account erase left without an
# owner; the erase's sweep runs them in file-name order after the participants and before
# the context groups, and counts each one's rows under the name after its number. An unused
# script ("<NN>_<table>.sql") holds, one per line, the conditions a row of the store's shared
# table (participant, context_group) meets when none of the area's rows refers to it; the
# store deletes only rows that meet every area's conditions. An account-rows script
# ("<NN>_senders.sql", "<NN>_blob_references.sql") holds, one per line, queries of the
# area's rows of the account being erased (?1) that the erase reads before they go: the
# people it dealt with, and its blob references (one row per reference, column b).
#
# A statements script ("<NN>_<table>.sql") holds what the store's own functions run on the
# area's behalf against the area's table, one per line as "<name>: <statement>": the writes
# (the full-text index, the projection's expiry of suggestions) and the reads its projection,
# rechecks and AI gate make inside the writer's transaction (a conversation's local state,
# drafts, sends, codes, suggestions, verdicts). The owner keeps the text, the store asks for it
# by table and name, alone or as a subquery of its own statement (OwnerQuery), so that the
# engine plans the whole read as one statement. A read takes the outer statement's
# parameters (?1, ...) as that statement's comment names them, and may read other areas only
# through their published views.
#
# A keeps script ("<NN>_messages.sql", "<NN>_conversations.sql") holds, one per line,
# queries of the message or conversation ids the area's rows still point at (an open draft's
# quote, a journaled action's target), which the sync store's trim of old mail keeps.
#
# A views script ("<NN>_<area>.sql") creates TEMP views over the area's own tables: the rows
# and columns other areas may read. Every connection makes them as it opens, in file-name
# order (a view may read one of a lower-numbered file), so they carry no data and need no
# migration: the file's schema and catalogue are unchanged by them.
#
# Each area keeps its scripts in its own folder and calls this from its CMakeLists.txt.
# At the end of configuration the scripts are written into one generated source of
# orvel_store; editing a script re-runs the configuration.

set(ORVEL_SCHEMA_GENERATED ${CMAKE_CURRENT_BINARY_DIR}/schema_scripts.cpp CACHE INTERNAL "generated schema source")

function(orvel_schema_scripts)
  cmake_parse_arguments(ARG "" "" "SCRIPTS;BASELINE;RUNTIME;MIGRATIONS;SWEEP;UNUSED;ACCOUNT_ROWS;STATEMENTS;KEEPS;VIEWS" ${ARGN})
  foreach(kind SCRIPTS BASELINE RUNTIME MIGRATIONS SWEEP UNUSED ACCOUNT_ROWS STATEMENTS KEEPS VIEWS)
    foreach(file ${ARG_${kind}})
      get_filename_component(abs ${file} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
      set_property(GLOBAL APPEND PROPERTY ORVEL_SCHEMA_${kind} ${abs})
      set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${abs})
    endforeach()
  endforeach()
endfunction()

# Appends `name` and the file's text as C++ string literals (split below the length
# that -Woverlength-strings accepts) to the variable `out`.
function(_orvel_schema_entry out file)
  get_filename_component(name ${file} NAME)
  file(READ ${file} text)
  string(LENGTH "${text}" length)
  set(pieces "")
  set(offset 0)
  while(offset LESS length)
    string(SUBSTRING "${text}" ${offset} 30000 piece)
    string(APPEND pieces "R\"orvelsql(${piece})orvelsql\"\n")
    math(EXPR offset "${offset} + 30000")
  endwhile()
  if(pieces STREQUAL "")
    set(pieces "\"\"")
  endif()
  set(${out} "${${out}}    {\"${name}\",\n${pieces}},\n" PARENT_SCOPE)
endfunction()

function(_orvel_schema_table out kind)
  get_property(files GLOBAL PROPERTY ORVEL_SCHEMA_${kind})
  # Sorted by file name, not by folder.
  set(keyed "")
  foreach(file ${files})
    get_filename_component(name ${file} NAME)
    list(APPEND keyed "${name}|${file}")
  endforeach()
  list(SORT keyed)
  set(body "")
  foreach(entry ${keyed})
    string(REGEX REPLACE "^[^|]*\\|" "" file "${entry}")
    _orvel_schema_entry(body ${file})
  endforeach()
  if(body STREQUAL "")
    set(table "const std::span<const Script> k${kind}{};\n")
  else()
    set(table "const Script k${kind}Rows[] = {\n${body}};\nconst std::span<const Script> k${kind}{k${kind}Rows};\n")
  endif()
  set(${out} "${${out}}${table}" PARENT_SCOPE)
endfunction()

function(_orvel_schema_generate)
  set(code "// Generated from the registered schema scripts; do not edit.\n")
  string(APPEND code "#include \"schema_scripts.h\"\n\nnamespace orvel::store::schema_scripts {\nnamespace {\n")
  foreach(kind SCRIPTS BASELINE RUNTIME MIGRATIONS SWEEP UNUSED ACCOUNT_ROWS STATEMENTS KEEPS VIEWS)
    _orvel_schema_table(code ${kind})
  endforeach()
  string(APPEND code "}  // namespace\n\n")
  string(APPEND code "std::span<const Script> declarative() { return kSCRIPTS; }\n")
  string(APPEND code "std::span<const Script> baseline_overrides() { return kBASELINE; }\n")
  string(APPEND code "std::span<const Script> runtime() { return kRUNTIME; }\n")
  string(APPEND code "std::span<const Script> migrations() { return kMIGRATIONS; }\n")
  string(APPEND code "std::span<const Script> sweep() { return kSWEEP; }\n")
  string(APPEND code "std::span<const Script> unused() { return kUNUSED; }\n")
  string(APPEND code "std::span<const Script> account_rows() { return kACCOUNT_ROWS; }\n")
  string(APPEND code "std::span<const Script> statements() { return kSTATEMENTS; }\n")
  string(APPEND code "std::span<const Script> keeps() { return kKEEPS; }\n")
  string(APPEND code "std::span<const Script> views() { return kVIEWS; }\n")
  string(APPEND code "\n}  // namespace orvel::store::schema_scripts\n")
  file(WRITE ${ORVEL_SCHEMA_GENERATED}.in "${code}")
  configure_file(${ORVEL_SCHEMA_GENERATED}.in ${ORVEL_SCHEMA_GENERATED} COPYONLY)
endfunction()

# Runs once every directory has registered its scripts.
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL _orvel_schema_generate)
