#!/usr/bin/env bash
# Throughput of `kelmarion_mcp_inspector inspect cat` against the reference
# line relay (../shared/bench/line_relay.cpp next to the repository: one write
# per line, nothing else done), both relaying the same file of lines to `cat`
# and back into a file. Three kinds of line, 142 bytes each:
#   tools/call  JSON-RPC tools/call requests, each recorded by inspect;
#   not JSON    the same lines with their first byte made '#';
#   other JSON  the same requests with "tools/list" as their method.
# The two relays run interleaved, RUNS times each; the fastest run counts.
# Prints lines per second and the ratio inspect/reference for each kind, and
# writes the same table to OUT.
#
# Usage: bench/relay_vs_reference.sh [PROGRAM]
#   PROGRAM  the built program (default: build/default/kelmarion_mcp_inspector)
#   LINES    lines per run (default 200000)
#   RUNS     runs per relay and kind (default 5)
#   OUT      where the table goes as well (default: build/relay_vs_reference.txt)
#   REFERENCE_SOURCE  the reference relay's source, for a checkout elsewhere
#            (default: ../shared/bench/line_relay.cpp from the repository root)
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
program="${1:-$here/build/default/kelmarion_mcp_inspector}"
lines="${LINES:-200000}"
runs="${RUNS:-5}"
out="${OUT:-$here/build/relay_vs_reference.txt}"
reference_source="${REFERENCE_SOURCE:-$here/../shared/bench/line_relay.cpp}"

if [ ! -f "$reference_source" ]; then
  echo "relay_vs_reference: the reference relay $reference_source is missing" >&2
  exit 1
fi
if [ ! -x "$program" ]; then
  echo "relay_vs_reference: $program is not built (scripts/build default)" >&2
  exit 1
fi

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
g++ -std=c++20 -O2 -pthread "$reference_source" -o "$work/line_relay"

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
  printf "%d lines of 142 bytes per run, best of %d interleaved runs, relayed through cat\n" "$lines" "$runs"
  printf "%-12s %16s %16s %8s\n" "lines" "inspect lines/s" "reference l/s" "ratio"
} > "$work/table.txt"

for kind in tools_call not_json other_json; do
  best_inspect=""
  best_reference=""
  for ((run = 1; run <= runs; run++)); do
    best_inspect="$(min "$(run_once "$work/$kind.jsonl" "$program" inspect cat)" "$best_inspect")"
    best_reference="$(min "$(run_once "$work/$kind.jsonl" "$work/line_relay" cat)" "$best_reference")"
  done
  awk -v kind="$kind" -v n="$lines" -v a="$best_inspect" -v b="$best_reference" 'BEGIN {
    printf "%-12s %16.0f %16.0f %7.2fx\n", kind, n / a, n / b, b / a
  }' >> "$work/table.txt"
done

mkdir -p "$(dirname "$out")"
cp "$work/table.txt" "$out"
cat "$out"
echo "(written to $out)"
