#!/usr/bin/env bash
# The layout check fails on a file over 800 lines, on an include cycle in a library listed as
# free of cycles, on an area of the runtime that includes its assembly, and on a listed
# library that is gone; a cycle elsewhere, the assembly including itself and another
# library's header of the same name pass.
set -euo pipefail
checker=$(cd "$(dirname "$0")/.." && pwd)/rooms
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# A small tree holding every library the check lists, each with a header and its source.
fresh() {
  rm -rf "$work/tree"
  local lib
  for lib in actions assist base compose contract core extract flows google html kernel llm mail \
    mcp mcp_wire net people query runtime store sync triage; do
    mkdir -p "$work/tree/libs/$lib/src" "$work/tree/libs/$lib/include/orvel/$lib"
    printf '#pragma once\n' >"$work/tree/libs/$lib/include/orvel/$lib/a.h"
    printf '#include "orvel/%s/a.h"\n' "$lib" >"$work/tree/libs/$lib/src/a.cpp"
  done
  mkdir -p "$work/tree/libs/runtime/src/settings" "$work/tree/libs/other/src"
  printf '#pragma once\n' >"$work/tree/libs/runtime/include/orvel/runtime/builder.h"
  printf '#include "orvel/runtime/builder.h"\n#include "settings/store.h"\n' \
    >"$work/tree/libs/runtime/src/build.cpp"
  printf '#pragma once\n#include "orvel/runtime/a.h"\n' >"$work/tree/libs/runtime/src/settings/store.h"
  printf '#include "store.h"\n' >"$work/tree/libs/runtime/src/settings/store.cpp"
}

# expect <pass|fail> <what> <text the output must hold> <shell that plants the case>
expect() {
  local want=$1 what=$2 text=$3 plant=$4 got=0
  fresh
  (cd "$work/tree" && eval "$plant")
  python3 "$checker" --root "$work/tree" --check >"$work/out" 2>&1 || got=$?
  if [[ $want == pass && $got -ne 0 ]] || [[ $want == fail && $got -eq 0 ]]; then
    echo "FAIL: $what"; cat "$work/out"; exit 1
  fi
  if ! grep -q -- "$text" "$work/out"; then
    echo "FAIL: $what: no '$text' in:"; cat "$work/out"; exit 1
  fi
}

expect pass "the small tree keeps the layout" "layout kept" ":"
expect fail "a source of 801 lines" "libs/core/src/a.cpp: 801 lines" \
  'for i in $(seq 800); do echo "// $i"; done >>libs/core/src/a.cpp'
expect pass "a file of 800 lines" "layout kept" \
  'for i in $(seq 799); do echo "// $i"; done >>libs/core/src/a.cpp'
expect fail "a public header over the limit" "libs/net/include/orvel/net/a.h: 900 lines" \
  'for i in $(seq 899); do echo "// $i"; done >>libs/net/include/orvel/net/a.h'
expect fail "two rooms including each other" "query: include cycle among a b" \
  'printf "#pragma once\n#include \"orvel/query/a.h\"\n" >libs/query/src/b.h
   printf "#include \"b.h\"\n" >>libs/query/include/orvel/query/a.h'
expect fail "a cycle through a private header beside an area's source" \
  "runtime: include cycle among a store" \
  'printf "#include \"settings/store.h\"\n" >>libs/runtime/src/a.cpp'
expect pass "a cycle in a library not yet listed" "with cycles still: other" \
  'printf "#include \"y.h\"\n" >libs/other/src/x.h
   printf "#include \"x.h\"\n" >libs/other/src/y.h'
expect pass "another library's header of the same name is no arrow" "layout kept" \
  'printf "#include \"orvel/core/a.h\"\n" >>libs/query/include/orvel/query/a.h
   printf "#include \"orvel/query/a.h\"\n" >>libs/core/src/a.cpp'
expect fail "an area including the assembly" \
  "libs/runtime/src/settings/store.cpp: an area includes the assembly's include/orvel/runtime/builder.h" \
  'printf "#include \"orvel/runtime/builder.h\"\n" >>libs/runtime/src/settings/store.cpp'
expect fail "a listed library that is gone" "mcp_wire: listed as free of cycles but has no files" \
  'rm -r libs/mcp_wire'
echo "rooms_test: passed"
