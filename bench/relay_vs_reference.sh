#!/usr/bin/env bash
# Throughput of `kelmarion_mcp_inspector inspect cat` against two reference
# line relays from ../shared/bench next to the repository, all three relaying
# the same file of lines to `cat` and back into a file:
#   per-line  line_relay.cpp: one write per line, nothing else done;
#   batched   line_relay_batched.cpp: 64 KiB reads, each read's complete
#             lines framed and written at once, nothing else done (the limit
#             of a line relay).
# Three kinds of line, 142 bytes each:
#   tools/call  JSON-RPC tools/call requests, each recorded by inspect;
#   not JSON    the same lines with their first byte made '#';
#   other JSON  the same requests with "tools/list" as their method.
# The three relays run interleaved, RUNS times each; the fastest run counts.
# Prints lines per second and the ratio of inspect to each reference for each
# kind (above 1 is faster than the reference), and puts the table, under a
# line naming the date, commit and load, at the top of OUT, above the runs
# already there.
#
# Usage: bench/relay_vs_reference.sh [PROGRAM]
#   PROGRAM  the built program (default: build/default/kelmarion_mcp_inspector)
#   LINES    lines per run (default 200000)
#   RUNS     runs per relay and kind (default 5)
#   OUT      the results file (default: bench/results/relay_vs_reference.txt)
#   BEFORE   another build of the program (say, from an earlier commit) to
#            run beside it, interleaved; its rows are marked "(before)"
#   REFERENCE_DIR  where the references' sources are, for a checkout elsewhere
#            (default: ../shared/bench from the repository root); or each one:
#   REFERENCE_SOURCE          the per-line reference's source
#   BATCHED_REFERENCE_SOURCE  the batched reference's source
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
program="${1:-$here/build/default/kelmarion_mcp_inspector}"
lines="${LINES:-200000}"
runs="${RUNS:-5}"
out="${OUT:-$here/bench/results/relay_vs_reference.txt}"
reference_dir="${REFERENCE_DIR:-$here/../shared/bench}"
reference_source="${REFERENCE_SOURCE:-$reference_dir/line_relay.cpp}"
batched_source="${BATCHED_REFERENCE_SOURCE:-$reference_dir/line_relay_batched.cpp}"
before="${BEFORE:-}"

for source in "$reference_source" "$batched_source"; do
  if [ ! -f "$source" ]; then
    echo "relay_vs_reference: the reference relay $source is missing (set REFERENCE_DIR)" >&2
    exit 1
  fi
done
for built in "$program" ${before:+"$before"}; do
  if [ ! -x "$built" ]; then
    echo "relay_vs_reference: $built is not built (scripts/build default)" >&2
    exit 1
  fi
done

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
g++ -std=c++20 -O2 -pthread "$reference_source" -o "$work/line_relay"
g++ -std=c++20 -O2 -pthread "$batched_source" -o "$work/line_relay_batched"

# Each line is padded through the path to exactly 142 bytes.
awk -v n="$lines" 'BEGIN {
  for (i = 1; i <= n; i++) {
    head = "{\"jsonrpc\":\"2.0\",\"id\":" i ",\"method\":\"tools/call\",\"params\":{\"name\":\"read_file\",\"arguments\":{\"path\":\"/home/agent/src/"
    tail = ".cpp\"}}}"
    pad = 142 - length(head) - length(tail)
    name = sprintf("%0" pad "d", i)
    print head name tail
  }
}' > "$work/tools_call.jsonl"
sed 's/^{/#/' "$work/tools_call.jsonl" > "$work/not_json.jsonl"
sed 's|"tools/call"|"tools/list"|' "$work/tools_call.jsonl" > "$work/other_json.jsonl"
if [ "$(awk 'length($0) != 142' "$work/tools_call.jsonl" | wc -l)" -ne 0 ]; then
  echo "relay_vs_reference: generated lines are not 142 bytes" >&2
  exit 1
fi

# Seconds of wall-clock time for one run of "$@" over file $1, checking
# that every line came back.
run_once() {
  local input="$1"
  shift
  local start end
  start="$(date +%s.%N)"
  "$@" < "$input" > "$work/relayed.txt"
  end="$(date +%s.%N)"
  # inspect's banner and launch line come first; the relayed lines end it.
  if ! cmp -s <(tail -n "$lines" "$work/relayed.txt") "$input"; then
    echo "relay_vs_reference: $1 did not relay $input unchanged" >&2
    exit 1
  fi
  awk -v s="$start" -v e="$end" 'BEGIN { printf "%.6f\n", e - s }'
}

min() { awk -v a="$1" -v b="$2" 'BEGIN { print (b == "" || a < b) ? a : b }'; }

{
  printf "# %s, commit %s, load average %s; bench/relay_vs_reference.sh\n" \
    "$(date -u +%Y-%m-%dT%H:%MZ)" "$(git -C "$here" rev-parse --short HEAD 2>/dev/null || echo unknown)" \
    "$(cut -d' ' -f1-3 /proc/loadavg 2>/dev/null || echo unknown)"
  printf "%d lines of 142 bytes per run, best of %d interleaved runs, relayed through cat\n" "$lines" "$runs"
  if [ -n "$before" ]; then printf "before: %s\n" "$before"; fi
  printf "%-20s %12s %12s %12s %10s %10s\n" "lines" "inspect l/s" "per-line l/s" "batched l/s" "/per-line" "/batched"
} > "$work/table.txt"

# One row of the table: kind, seconds of the program, the per-line and the
# batched reference.
row() {
  awk -v kind="$1" -v n="$lines" -v a="$2" -v r="$3" -v b="$4" 'BEGIN {
    printf "%-20s %12.0f %12.0f %12.0f %9.2fx %9.2fx\n", kind, n / a, n / r, n / b, r / a, b / a
  }'
}

for kind in tools_call not_json other_json; do
  best_inspect=""
  best_before=""
  best_reference=""
  best_batched=""
  for ((run = 1; run <= runs; run++)); do
    best_inspect="$(min "$(run_once "$work/$kind.jsonl" "$program" inspect cat)" "$best_inspect")"
    if [ -n "$before" ]; then
      best_before="$(min "$(run_once "$work/$kind.jsonl" "$before" inspect cat)" "$best_before")"
    fi
    best_reference="$(min "$(run_once "$work/$kind.jsonl" "$work/line_relay" cat)" "$best_reference")"
    best_batched="$(min "$(run_once "$work/$kind.jsonl" "$work/line_relay_batched" cat)" "$best_batched")"
  done
  row "$kind" "$best_inspect" "$best_reference" "$best_batched" >> "$work/table.txt"
  if [ -n "$before" ]; then
    row "$kind (before)" "$best_before" "$best_reference" "$best_batched" >> "$work/table.txt"
  fi
done

mkdir -p "$(dirname "$out")"
if [ -s "$out" ]; then
  { cat "$work/table.txt"; printf "\n---- earlier runs ----\n"; cat "$out"; } > "$work/results.txt"
  cp "$work/results.txt" "$out"
else
  cp "$work/table.txt" "$out"
fi
cat "$work/table.txt"
echo "(put at the top of $out)"
