#!/usr/bin/env bash
# The HTML page of a trace against its text report, side by side on one
# generated record (bench/view/make_trace.sh: tools/call requests and their
# answers, about 300 bytes a line).
#
# Times, alternating, RUNS runs of each with the built program:
#   - the text report:  kelmarion_mcp_inspector view TRACE > /dev/null
#   - the page:         kelmarion_mcp_inspector view --html PAGE TRACE
# Both read the whole file and compute the same figures; the page also keeps
# the newest requests and messages and writes them out. The fastest
# wall-clock run of each counts; CPU time (user + system) and peak resident
# memory of those runs are given beside it, and the page's size.
#
# Usage: bench/view_html_vs_text.sh [PROGRAM]
#   PROGRAM   the built program (default: build/default/kelmarion_mcp_inspector)
#   MESSAGES  messages in the record (default 1000000)
#   RUNS      runs of each, the fastest counts (default 5)
#   OUT       result file (default: build/default/bench/view_html_vs_text.txt)
# Needs GNU time (scripts/setup-test-deps installs it).
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
messages="${MESSAGES:-1000000}"
runs="${RUNS:-5}"
out="${OUT:-$build/bench/view_html_vs_text.txt}"
mkdir -p "$(dirname "$out")"

record="$work/trace.jsonl"
page="$work/trace.html"
"$here/bench/view/make_trace.sh" "$messages" > "$record"
size_mb=$(( $(stat -c %s "$record") / 1000000 ))
lines=$(wc -l < "$record")

# Prints "WALL CPU PEAK_KB" for one run of "$@" (its standard output discarded).
timed() {
  /usr/bin/time -f '%e %U %S %M' -o "$work/time" "$@" > /dev/null
  awk '{ printf "%.3f %.3f %d\n", $1, $2 + $3, $4 }' "$work/time"
}

text_wall="" html_wall=""
for ((r = 0; r < runs; r++)); do
  read -r wall cpu peak < <(timed "$program" view "$record")
  echo "run $r text: $wall s wall, $cpu s CPU, $peak KB peak"
  if [ -z "$text_wall" ] || awk -v a="$wall" -v b="$text_wall" 'BEGIN { exit !(a < b) }'; then
    text_wall=$wall text_cpu=$cpu text_peak=$peak
  fi
  read -r wall cpu peak < <(timed "$program" view --html "$page" "$record")
  echo "run $r html: $wall s wall, $cpu s CPU, $peak KB peak"
  if [ -z "$html_wall" ] || awk -v a="$wall" -v b="$html_wall" 'BEGIN { exit !(a < b) }'; then
    html_wall=$wall html_cpu=$cpu html_peak=$peak
  fi
done
page_bytes=$(stat -c %s "$page")

{
  echo "view_html_vs_text: $(date -u +%Y-%m-%dT%H:%M:%SZ) on $(nproc) cores, best of $runs alternating runs"
  echo "record: $lines lines, $size_mb MB ($messages messages)"
  echo "text report: ${text_wall} s wall, ${text_cpu} s CPU, $((text_peak / 1024)) MB peak resident"
  echo "html page:   ${html_wall} s wall, ${html_cpu} s CPU, $((html_peak / 1024)) MB peak resident"
  echo "page size:   $page_bytes bytes ($(awk -v b="$page_bytes" 'BEGIN { printf "%.2f", b / 1048576 }') MiB; goal <= 8 MB)"
  awk -v h="$html_wall" -v t="$text_wall" 'BEGIN { printf "ratio html/text by wall clock: %.3f (goal <= 1.500)\n", h / t }'
  awk -v h="$html_cpu" -v t="$text_cpu" 'BEGIN { printf "ratio html/text by CPU time:   %.3f\n", h / t }'
} | bench_result "$out"
