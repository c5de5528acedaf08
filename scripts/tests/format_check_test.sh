#!/usr/bin/env bash
# `scripts/format --check` against a stand-in clang-format-14 first on PATH: the check
# passes only when every run of the tool exits 0 and says nothing, and a run that fails
# without a word fails the check as well.
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
stub=$(mktemp -d)
trap 'rm -rf "$stub"' EXIT

# name | what the stand-in prints | its exit status | the check's expected status
cases=(
  "clean||0|0"
  "differs|\$1:1:1: error: code should be clang-formatted [-Wclang-format-violations]|1|1"
  "dies silently||139|1"
  "fails with a message|clang-format: unknown option|1|1"
)
failures=0
for c in "${cases[@]}"; do
  IFS='|' read -r name says status want <<<"$c"
  cat >"$stub/clang-format-14" <<STUB
#!/usr/bin/env bash
shift 3  # --style=file --dry-run --Werror
if [[ -n "$says" ]]; then echo "$says" >&2; fi
exit $status
STUB
  chmod +x "$stub/clang-format-14"
  got=0
  (cd "$root" && PATH="$stub:$PATH" scripts/format --check >/dev/null 2>&1) || got=$?
  if [[ "$got" != "$want" ]]; then
    echo "FAIL: $name: scripts/format --check exited $got, expected $want" >&2
    failures=$((failures + 1))
  fi
done
exit $((failures > 0))
