#!/usr/bin/env bash
# The ownership check fails on a new foreign reference and on a stale allow-list entry, and
# passes once the reference is allowed or reads a published view; a foreign key to a table
# read through its published view is no reference.
set -euo pipefail
checker=$(cd "$(dirname "$0")/.." && pwd)/table-owners
tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT
mkdir -p "$tree"/libs/{store,sync,query}/{schema,src} "$tree"/scripts
printf 'orvel_library(store DEPS orvel::base)\n' >"$tree/libs/store/CMakeLists.txt"
printf 'orvel_library(sync DEPS orvel::store)\n' >"$tree/libs/sync/CMakeLists.txt"
printf 'orvel_library(query DEPS orvel::store orvel::sync)\n' >"$tree/libs/query/CMakeLists.txt"
printf -- '-- message rows\nCREATE TABLE message(id INTEGER PRIMARY KEY);\n' >"$tree/libs/sync/schema/00.sql"
printf 'CREATE VIEW v_messages AS SELECT id FROM message;\n' >"$tree/libs/store/schema/99_views.sql"
cat >"$tree/libs/query/src/list.cpp" <<'CPP'
// Reads the published view only: "FROM message" in a comment counts for nothing.
const char* kList = "SELECT id FROM v_messages";
CPP
expect() {
  local want=$1 what=$2
  shift 2
  local got=0
  python3 "$checker" --root "$tree" --check >"$tree/out" 2>&1 || got=$?
  if [[ $want == pass && $got -ne 0 ]] || [[ $want == fail && $got -eq 0 ]]; then
    echo "FAIL: $what"; cat "$tree/out"; exit 1
  fi
  if [[ $# -gt 0 ]] && ! grep -q "$1" "$tree/out"; then
    echo "FAIL: $what: no '$1' in:"; cat "$tree/out"; exit 1
  fi
}
printf 'store message read  # the view over the rows\n' >"$tree/scripts/table-owners.allow"
expect pass "a published view and a comment are no foreign references"
# A digit separator is no character literal: the strings after it are still read.
cp "$tree/libs/query/src/list.cpp" "$tree/list.keep"
cat >>"$tree/libs/query/src/list.cpp" <<'CPP'
constexpr unsigned kMax = 4'294'967'295U;
const char* kCount = "SELECT count(*) FROM message";
CPP
expect fail "a read after a digit separator" "query reads message, owned by sync"
mv "$tree/list.keep" "$tree/libs/query/src/list.cpp"
cat >>"$tree/libs/query/src/list.cpp" <<'CPP'
const char* kRaw = R"sql(
  UPDATE message SET id = id
)sql";
CPP
expect fail "a write into another area's table" "query writes message, owned by sync"
printf 'query message write  # moving behind sync\n' >>"$tree/scripts/table-owners.allow"
expect pass "the same write once allowed"
printf 'query message read\n' >>"$tree/scripts/table-owners.allow"
expect fail "an entry nothing needs" "'query message read' is needed no more"
# A foreign key can name only a table: it reads the table unless a published view of the same
# name with v_ before it stands for the rows.
printf 'CREATE TABLE hit(message_id INTEGER REFERENCES message);\n' >"$tree/libs/query/schema/00.sql"
expect pass "a foreign key to a table without its view reads it"
printf 'CREATE VIEW v_message AS SELECT id FROM message;\n' >>"$tree/libs/store/schema/99_views.sql"
expect fail "a foreign key to a table with its view" "'query message read' is needed no more"
echo "table_owners_test: passed"
