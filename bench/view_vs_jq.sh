#!/usr/bin/env bash
# The trace report against jq, side by side on one generated record.
#
# Generates a record of MESSAGES messages (tools/call requests to the server
# and their answers, in the form the recorder writes, about 300 bytes a line),
# then times, alternating, RUNS runs of each:
#   - the full report (kmi_view_driver, which does what `view FILE` does);
#   - jq counting the tool calls per tool:
#       jq -r 'select(.kind=="request" and .tool) | .tool' | sort | uniq -c
# The fastest wall-clock run of each counts; the CPU time (user + system, of
# the whole pipeline for jq) of those runs is given beside it, as it varies
# less on a busy machine. Writes the figures and the ratios to OUT and prints
# them.
#
# Usage: bench/view_vs_jq.sh [DRIVER]
#   DRIVER    the built driver (default: build/default/bench/kmi_view_driver)
#   MESSAGES  messages in the record (default 1000000)
#   RUNS      runs of each, the fastest counts (default 3)
#   OUT       result file (default: build/default/bench/view_vs_jq.txt)
#   BEFORE    another build of the driver (say, from an earlier commit),
#             timed in the same alternation beside it (optional)
# Needs jq (scripts/setup-test-deps installs it).
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
driver="${1:-$build/bench/kmi_view_driver}"
messages="${MESSAGES:-1000000}"
runs="${RUNS:-3}"
out="${OUT:-$build/bench/view_vs_jq.txt}"
before="${BEFORE:-}"

record="$work/trace.jsonl"

# A start record, then request and answer pairs over five tools.
"$here/bench/view/make_trace.sh" "$messages" > "$record"

size_mb=$(( $(stat -c %s "$record") / 1000000 ))
lines=$(wc -l < "$record")

jq_count() {
  jq -r 'select(.kind=="request" and .tool) | .tool' "$record" | sort | uniq -c
}

# Prints "WALL CPU" in seconds for one run of "$@".
timed() {
  local TIMEFORMAT='%R %U %S' took
  took=$({ time "$@" > /dev/null 2>&1; } 2>&1)
  awk -v t="$took" 'BEGIN { split(t, f, " "); printf "%.3f %.3f\n", f[1], f[2] + f[3] }'
}

view_wall="" view_cpu="" jq_wall="" jq_cpu="" before_wall="" before_cpu=""
for ((r = 0; r < runs; r++)); do
  if [ -n "$before" ]; then
    read -r wall cpu < <(timed "$before" "$record")
    if [ -z "$before_wall" ] || awk -v a="$wall" -v b="$before_wall" 'BEGIN { exit !(a < b) }'; then
      before_wall=$wall before_cpu=$cpu
    fi
  fi
  read -r wall cpu < <(timed "$driver" "$record")
  if [ -z "$view_wall" ] || awk -v a="$wall" -v b="$view_wall" 'BEGIN { exit !(a < b) }'; then
    view_wall=$wall view_cpu=$cpu
  fi
  read -r wall cpu < <(timed jq_count)
  if [ -z "$jq_wall" ] || awk -v a="$wall" -v b="$jq_wall" 'BEGIN { exit !(a < b) }'; then
    jq_wall=$wall jq_cpu=$cpu
  fi
done

{
  echo "view_vs_jq: $(date -u +%Y-%m-%dT%H:%M:%SZ) on $(nproc) cores, best of $runs alternating runs"
  echo "record: $lines lines, $size_mb MB ($messages messages)"
  echo "view report:  ${view_wall} s wall, ${view_cpu} s CPU"
  [ -n "$before" ] && echo "view before:  ${before_wall} s wall, ${before_cpu} s CPU ($before)"
  echo "jq per tool:  ${jq_wall} s wall, ${jq_cpu} s CPU"
  awk -v v="$view_wall" -v j="$jq_wall" 'BEGIN { printf "ratio view/jq by wall clock: %.3f (goal <= 0.100)\n", v / j }'
  awk -v v="$view_cpu" -v j="$jq_cpu" 'BEGIN { printf "ratio view/jq by CPU time:   %.3f\n", v / j }'
} | bench_result "$out"
