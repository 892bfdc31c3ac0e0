#!/usr/bin/env bash
# `view` of a trace holding one very long record line: peak resident memory
# and wall-clock time, for this build and, side by side, for another build
# given as BEFORE (say, the program built from an earlier commit).
#
# The trace: a start record, a tool call and its answer, and between them
# one request line of LINE_MB megabytes (a tool call carrying that much
# data). `view` skips a line over 16 MiB and counts it; the run checks that
# the report says so. Runs each program RUNS times, alternating, and keeps
# the lowest peak and the fastest run of each.
#
# Usage: bench/view_long_line.sh [PROGRAM]
#   PROGRAM   the built program (default: build/default/kelmarion_mcp_inspector)
#   BEFORE    another build of the program to run beside it (optional)
#   LINE_MB   the long line's size in megabytes (default 100)
#   RUNS      runs of each (default 3)
#   OUT       result file (default: build/default/bench/view_long_line.txt)
# Needs GNU time (/usr/bin/time; scripts/setup-test-deps installs it).
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
before="${BEFORE:-}"
line_mb="${LINE_MB:-100}"
runs="${RUNS:-3}"
out="${OUT:-$build/bench/view_long_line.txt}"
mkdir -p "$(dirname "$out")"

trace="$work/trace.jsonl"

{
  printf '%s\n' '{"seq":1,"ts":"2026-12-16T10:00:00.000000000+00:00","run":"1a2b3c4d","kind":"start","argv":["srv"],"version":"1.0.0"}'
  printf '%s\n' '{"seq":2,"ts":"2026-12-16T10:00:01.000000000+00:00","run":"1a2b3c4d","dir":"to_server","kind":"request","id":1,"method":"tools/call","tool":"t1","bytes":2,"message":{}}'
  printf '%s' '{"seq":3,"ts":"2026-12-16T10:00:02.000000000+00:00","run":"1a2b3c4d","dir":"to_server","kind":"request","id":2,"method":"tools/call","tool":"huge","bytes":1,"message":{"params":{"data":"'
  head -c "$((line_mb * 1000000))" /dev/zero | tr '\0' 'A'
  printf '%s\n' '"}}}'
  printf '%s\n' '{"seq":4,"ts":"2026-12-16T10:00:03.000000000+00:00","run":"1a2b3c4d","dir":"to_agent","kind":"response","id":1,"method":"tools/call","tool":"t1","latency_us":2000000,"req_seq":2,"bytes":2,"message":{}}'
} > "$trace"

# Prints "PEAK_KB WALL_S" for one `view` of the trace by "$1".
measure() {
  /usr/bin/time -f '%M %e' -o "$work/time" "$1" view "$trace" > "$work/report"
  cat "$work/time"
}

declare -A peak wall
names=(after)
[ -n "$before" ] && names=(before after)
for ((r = 0; r < runs; r++)); do
  for name in "${names[@]}"; do
    bin="$program"
    [ "$name" = before ] && bin="$before"
    read -r kb secs < <(measure "$bin")
    if [ -z "${peak[$name]:-}" ] || [ "$kb" -lt "${peak[$name]}" ]; then peak[$name]=$kb; fi
    if [ -z "${wall[$name]:-}" ] || awk -v a="$secs" -v b="${wall[$name]}" 'BEGIN { exit !(a < b) }'; then
      wall[$name]=$secs
    fi
    if [ "$name" = after ]; then
      grep -q 'Lines over 16 MiB skipped: 1' "$work/report" || { echo "the report does not count the long line" >&2; exit 1; }
    fi
  done
done

{
  echo "view_long_line: $(date -u +%Y-%m-%dT%H:%M:%SZ) on $(nproc) cores, $runs alternating runs, lowest peak and fastest run"
  echo "trace: $(stat -c %s "$trace") bytes, one record line of $line_mb MB"
  for name in "${names[@]}"; do
    printf '%-6s peak resident memory %6d KB (%.1f MB), %s s wall\n' "$name" "${peak[$name]}" \
      "$(awk -v k="${peak[$name]}" 'BEGIN { print k / 1024 }')" "${wall[$name]}"
  done
} | bench_result "$out"
