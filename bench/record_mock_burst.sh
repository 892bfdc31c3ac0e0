#!/usr/bin/env bash
# A burst of tools/call requests from a file through `inspect --record` to
# `mock`, and the same without a record, side by side: whether the record
# keeps every message (the start record and each request and answer, so
# 2 x LINES + 1 records), and what it costs in wall-clock time. Writes the
# table to OUT as well.
#
# Usage: bench/record_mock_burst.sh [PROGRAM]
#   PROGRAM  the built program (default: build/default/kelmarion_mcp_inspector)
#   LINES    requests (default 1000000)
#   OUT      where the table goes as well (default: build/record_mock_burst.txt)
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
program="${1:-$here/build/default/kelmarion_mcp_inspector}"
lines="${LINES:-1000000}"
out="${OUT:-$here/build/record_mock_burst.txt}"

if [ ! -x "$program" ]; then
  echo "record_mock_burst: $program is not built (scripts/build default)" >&2
  exit 1
fi

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

awk -v n="$lines" 'BEGIN {
  for (i = 1; i <= n; i++)
    print "{\"jsonrpc\":\"2.0\",\"id\":" i ",\"method\":\"tools/call\",\"params\":{\"name\":\"read_file\",\"arguments\":{\"path\":\"/home/agent/src/" i ".cpp\"}}}"
}' > "$work/calls.jsonl"

seconds() {
  local start end
  start="$(date +%s.%N)"
  "$program" inspect "$@" "$program" mock < "$work/calls.jsonl" > "$work/answers.txt" 2> "$work/stderr.txt"
  end="$(date +%s.%N)"
  awk -v s="$start" -v e="$end" 'BEGIN { printf "%.3f\n", e - s }'
}

plain="$(seconds)"
recorded="$(seconds --record "$work/trace.jsonl")"
records="$(wc -l < "$work/trace.jsonl")"
gaps="$(grep -c '"kind":"gap"' "$work/trace.jsonl" || true)"
{
  printf "%d tools/call requests through inspect to mock\n" "$lines"
  printf "plain: %s s; with --record: %s s (%.2fx the plain rate)\n" "$plain" "$recorded" \
    "$(awk -v p="$plain" -v r="$recorded" 'BEGIN { print p / r }')"
  printf "records: %d of %d, gap records: %d\n" "$records" $((2 * lines + 1)) "$gaps"
  tail -n 1 "$work/stderr.txt"
} | tee "$out"
