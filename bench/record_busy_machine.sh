#!/usr/bin/env bash
# The record on a machine that other work keeps busy: the MCP SDK client
# (bench/soak_client.mjs) calls tools as fast as it can through
# `inspect --record` to server-everything for DURATION seconds, while HOGS
# busy loops take the CPU. Prints the calls made and how many records were
# kept and how many dropped, and writes the same to OUT. An agent's traffic
# should be recorded whole here; a record writer that lowered its own
# priority lost most of it.
#
# Usage: bench/record_busy_machine.sh [PROGRAM]
#   PROGRAM   the built program (default: build/default/kelmarion_mcp_inspector)
#   DURATION  seconds of calls (default 10)
#   HOGS      busy loops beside it (default 3)
#   OUT       where the result goes as well (default: build/record_busy_machine.txt)
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
program="${1:-$here/build/default/kelmarion_mcp_inspector}"
duration="${DURATION:-10}"
hogs="${HOGS:-3}"
out="${OUT:-$here/build/record_busy_machine.txt}"

if [ ! -x "$program" ]; then
  echo "record_busy_machine: $program is not built (scripts/build default)" >&2
  exit 1
fi

work="$(mktemp -d)"
hog_pids=()
stop_hogs() {
  if [ "${#hog_pids[@]}" -gt 0 ]; then kill "${hog_pids[@]}" 2>/dev/null || true; fi
  hog_pids=()
}
trap 'stop_hogs; rm -rf "$work"' EXIT

for _ in $(seq "$hogs"); do
  (while :; do :; done) &
  hog_pids+=($!)
done
client="$(node "$here/bench/soak_client.mjs" "$duration" "$program" --record "$work/trace.jsonl" | tail -n 1)"
stop_hogs

kept="$(grep -c '"dir":"to_' "$work/trace.jsonl" || true)"
# Lines lost are counted in gap records (dropped records in older traces).
dropped="$(sed -n 's/.*"kind":"\(gap\|dropped\)","count":\([0-9]*\).*/\2/p' "$work/trace.jsonl" |
  awk '{ sum += $1 } END { print sum + 0 }')"
mkdir -p "$(dirname "$out")"
printf '%s s with %s busy loops: %s; records kept %s, dropped %s\n' \
  "$duration" "$hogs" "$client" "$kept" "$dropped" | tee "$out"
