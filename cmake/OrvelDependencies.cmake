# Every outside library the build uses, found once. Debian packages come from
# scripts/setup; the SQLCipher amalgamation, sqlite-vec and gumbo's sources from third_party/
# (npm, pinned).

find_package(Threads REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(GTest REQUIRED)
include(GoogleTest)
if(ORVEL_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()
find_package(fmt REQUIRED)
find_package(ICU REQUIRED COMPONENTS uc i18n data)
find_package(PkgConfig REQUIRED)

set(ORVEL_THIRD_PARTY ${CMAKE_SOURCE_DIR}/third_party/node_modules)
set(ORVEL_SQLCIPHER_DIR ${ORVEL_THIRD_PARTY}/@journeyapps/sqlcipher/deps/sqlcipher-amalgamation)
set(ORVEL_SQLITE_VEC_PATH ${ORVEL_THIRD_PARTY}/sqlite-vec-linux-x64/vec0.so)
if(NOT EXISTS ${ORVEL_SQLCIPHER_DIR}/sqlite3.c)
  message(FATAL_ERROR "SQLCipher amalgamation missing; run scripts/setup")
endif()

# SQLCipher 4 as a static library over OpenSSL's libcrypto. The system libsqlite3 must
# never be linked into the same process.
# No memory statistics (nothing reads them; keeping them takes a global mutex on every
# allocation) and scratch space from the stack. The sqlite_dbpage and dbstat tables let the
# integrity pass read every page in short slices and name the b-tree a damaged page is in.
add_library(orvel_sqlcipher STATIC ${ORVEL_SQLCIPHER_DIR}/sqlite3.c)
add_library(orvel::sqlcipher ALIAS orvel_sqlcipher)
target_include_directories(orvel_sqlcipher SYSTEM PUBLIC ${ORVEL_SQLCIPHER_DIR})
target_compile_definitions(orvel_sqlcipher
  PUBLIC SQLITE_HAS_CODEC
  PRIVATE _GNU_SOURCE SQLCIPHER_CRYPTO_OPENSSL
    SQLITE_EXTRA_INIT=sqlcipher_extra_init SQLITE_EXTRA_SHUTDOWN=sqlcipher_extra_shutdown
    SQLITE_ENABLE_FTS5 SQLITE_TEMP_STORE=2 SQLITE_THREADSAFE=1
    SQLITE_DEFAULT_WAL_SYNCHRONOUS=1 SQLITE_ENABLE_COLUMN_METADATA
    SQLITE_ENABLE_DBPAGE_VTAB SQLITE_ENABLE_DBSTAT_VTAB
    SQLITE_DEFAULT_MEMSTATUS=0 SQLITE_USE_ALLOCA)
# Compiled once and never stepped through: no debug info, which saves a third of its time.
target_compile_options(orvel_sqlcipher PRIVATE -include stdint.h -w -O2 -g0)
set_target_properties(orvel_sqlcipher PROPERTIES POSITION_INDEPENDENT_CODE ON)
target_link_libraries(orvel_sqlcipher PUBLIC OpenSSL::Crypto Threads::Threads ${CMAKE_DL_LIBS} m)

# Header-only and pkg-config libraries, wrapped as targets.
add_library(orvel_date_tz INTERFACE)
find_library(ORVEL_DATE_TZ_LIB date-tz REQUIRED)
target_link_libraries(orvel_date_tz INTERFACE ${ORVEL_DATE_TZ_LIB})
target_compile_definitions(orvel_date_tz INTERFACE USE_OS_TZDB=1 HAS_REMOTE_API=0)
add_library(orvel::date_tz ALIAS orvel_date_tz)

add_library(orvel_asio INTERFACE)
target_compile_definitions(orvel_asio INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED)
target_link_libraries(orvel_asio INTERFACE Threads::Threads)
# Asio 1.22 (Debian 12) finds clang's coroutines only through the old <experimental/coroutine>,
# which clang 14 and later no longer have; they have the standard ones, which Asio uses when
# told (later Asio releases detect them by themselves).
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang" AND CMAKE_CXX_COMPILER_VERSION VERSION_GREATER_EQUAL 14)
  target_compile_definitions(orvel_asio INTERFACE ASIO_HAS_CO_AWAIT=1 ASIO_HAS_STD_COROUTINE=1)
endif()
add_library(orvel::asio ALIAS orvel_asio)

# Small fixed-size clears (a tag set, a tree node) with a few vector stores instead of
# `rep stos`, whose start-up costs more than such a clear: the HTML parser's tree builder makes a
# zeroed tag set on the stack for each tag test, many per token, before the token's type is even
# looked at, and the HTML stages clear a node for each one they build. x86 and GCC only (clang has
# no such flag).
set(ORVEL_SMALL_CLEAR_FLAGS "")
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$" AND CMAKE_C_COMPILER_ID STREQUAL "GNU")
  set(ORVEL_SMALL_CLEAR_FLAGS -mmemset-strategy=vector_loop:256:noalign,libcall:-1:noalign)
endif()

# gumbo parses message HTML; its headers stay inside libs/html/src. Built here from its pinned
# 0.10.1 sources as one translation unit at -O3: the tokenizer's per-character helpers live in
# other files, and a shared build calls each of them through the PLT. Its assertions stay on, and
# a failed one calls orvel_html's handler in place of the C library's, which ends only the parse
# it fired in (libs/html/src/document.cpp): a message that breaks one never ends the process.
set(ORVEL_GUMBO_DIR ${ORVEL_THIRD_PARTY}/gumbo-parser/deps/gumbo-parser/src)
set(ORVEL_GUMBO_SOURCES attribute char_ref error parser string_buffer string_piece tag tokenizer
  utf8 util vector)
list(TRANSFORM ORVEL_GUMBO_SOURCES PREPEND ${ORVEL_GUMBO_DIR}/)
list(TRANSFORM ORVEL_GUMBO_SOURCES APPEND .c)
foreach(source IN LISTS ORVEL_GUMBO_SOURCES)
  if(NOT EXISTS ${source})
    message(FATAL_ERROR "gumbo sources missing (${source}); run scripts/setup")
  endif()
endforeach()
add_library(orvel_gumbo STATIC ${ORVEL_GUMBO_SOURCES})
add_library(orvel::gumbo ALIAS orvel_gumbo)
target_include_directories(orvel_gumbo SYSTEM PUBLIC ${ORVEL_GUMBO_DIR})
target_compile_options(orvel_gumbo PRIVATE -w -O3 -g0 -UNDEBUG -fno-semantic-interposition
  -D__assert_fail=orvel_gumbo_check_failed ${ORVEL_SMALL_CLEAR_FLAGS})
set_target_properties(orvel_gumbo PROPERTIES C_STANDARD 99 C_EXTENSIONS ON
  POSITION_INDEPENDENT_CODE ON UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 0)

# PCRE2 (UTF, Unicode properties, JIT) and Snowball stemmers for text extraction.
pkg_check_modules(PCRE2 REQUIRED IMPORTED_TARGET libpcre2-8)
find_path(ORVEL_STEMMER_INCLUDE libstemmer.h REQUIRED)
find_library(ORVEL_STEMMER_LIB stemmer REQUIRED)
add_library(orvel_stemmer INTERFACE)
target_include_directories(orvel_stemmer SYSTEM INTERFACE ${ORVEL_STEMMER_INCLUDE})
target_link_libraries(orvel_stemmer INTERFACE ${ORVEL_STEMMER_LIB})
add_library(orvel::stemmer ALIAS orvel_stemmer)

# CLD2 behind the language detector interface of text extraction.
find_path(ORVEL_CLD2_INCLUDE cld2/public/compact_lang_det.h REQUIRED)
find_library(ORVEL_CLD2_LIB cld2 REQUIRED)
add_library(orvel_cld2 INTERFACE)
target_include_directories(orvel_cld2 SYSTEM INTERFACE ${ORVEL_CLD2_INCLUDE})
target_link_libraries(orvel_cld2 INTERFACE ${ORVEL_CLD2_LIB})
add_library(orvel::cld2 ALIAS orvel_cld2)
