#!/usr/bin/env bash
# The race check names a bare race and passes one awaited on a strand.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT
mkdir -p "$tree/libs/demo/src"
cat >"$tree/libs/demo/src/ok.cpp" <<'CPP'
// co_await (a() || b());   comments do not count
auto woke = co_await kernel::on_strand(a() || b());
if (co_await (ready()) && done) {}
CPP
"$here/../check-races" "$tree"
cat >"$tree/libs/demo/src/bad.cpp" <<'CPP'
auto woke =
    co_await (timer.async_wait(use_awaitable) ||
              token.wait());
CPP
if out=$("$here/../check-races" "$tree"); then
  echo "a bare race passed the check" >&2
  exit 1
fi
grep -q "libs/demo/src/bad.cpp:2: race awaited without kernel::on_strand" <<<"$out"
