#!/usr/bin/env bash
# Throughput of `inspect --record` against `inspect` without a record: both
# relay the same file of MCP lines to `cat` and back into a file, so every
# line is recorded twice (to the server, and its echo to the agent). Two
# kinds of line, 142 bytes each: tools/call requests (each also scanned by
# the threat rules and, in the record, by the detection rules) and
# notifications carrying a secret (each redacted in the record). The two
# runs alternate, RUNS times each; the fastest run of each counts. Prints
# lines per second and the ratio record/plain for each kind, and writes the
# same table to OUT. Every run checks that the lines came back unchanged and
# that the record accounts for every one of them (kept, or lost in a gap);
# the table gives the fewest lines a record kept, of the 2 x LINES it had.
# Beside the wall-clock rates it gives the CPU time (user and system, the
# program and cat together) of the cheapest run of each mode, and their
# ratio plain/record: on a shared machine that says more than the rates.
#
# Usage: bench/record_throughput.sh [PROGRAM]
#   PROGRAM  the built program (default: build/default/kelmarion_mcp_inspector)
#   LINES    lines per run (default 200000)
#   RUNS     runs per mode and kind (default 5)
#   OUT      where the table goes as well (default: build/record_throughput.txt)
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
program="${1:-$here/build/default/kelmarion_mcp_inspector}"
lines="${LINES:-200000}"
runs="${RUNS:-5}"
out="${OUT:-$here/build/record_throughput.txt}"

if [ ! -x "$program" ]; then
  echo "record_throughput: $program is not built (scripts/build default)" >&2
  exit 1
fi

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

awk -v n="$lines" 'BEGIN {
  for (i = 1; i <= n; i++) {
    head = "{\"jsonrpc\":\"2.0\",\"id\":" i ",\"method\":\"tools/call\",\"params\":{\"name\":\"read_file\",\"arguments\":{\"path\":\"/home/agent/src/"
    tail = ".cpp\"}}}"
    pad = 142 - length(head) - length(tail)
    print head sprintf("%0" pad "d", i) tail
  }
}' > "$work/tools_call.jsonl"
awk -v n="$lines" 'BEGIN {
  for (i = 1; i <= n; i++) {
    head = "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/message\",\"params\":{\"data\":\"key AKIAIOSFODNN7EXAMPLE n"
    tail = "\"}}"
    pad = 142 - length(head) - length(tail)
    print head sprintf("%0" pad "d", i) tail
  }
}' > "$work/secret_note.jsonl"

# Seconds of wall-clock time and of CPU time for one run over file $1, with
# the options after it; checks the relayed lines and, when recording, the
# record.
run_once() {
  local input="$1"
  shift
  local start end cpu
  # A record appends: each run gets a file of its own.
  rm -f "$work/trace.jsonl"
  start="$(date +%s.%N)"
  cpu="$( { TIMEFORMAT='%U %S'; time "$program" inspect "$@" cat < "$input" > "$work/relayed.txt" 2> "$work/stderr.txt"; } 2>&1 )"
  end="$(date +%s.%N)"
  if ! cmp -s <(tail -n "$lines" "$work/relayed.txt") "$input"; then
    echo "record_throughput: $input was not relayed unchanged" >&2
    exit 1
  fi
  if [ "$#" -gt 0 ]; then
    # The record keeps every line unless its disk stalls, and even then
    # counts what it lost: the record plus the dropped count is every line.
    local recorded dropped
    recorded="$(grep -c '"dir":"to_' "$work/trace.jsonl" || true)"
    dropped="$(sed -n 's/.* \([0-9]*\) dropped records*$/\1/p' "$work/stderr.txt")"
    if [ "$((recorded + ${dropped:-0}))" -ne $((2 * lines)) ]; then
      echo "record_throughput: $recorded recorded and ${dropped:-?} dropped of $((2 * lines)):" >&2
      cat "$work/stderr.txt" >&2
      exit 1
    fi
    echo "$recorded" >> "$work/kept.txt"
  fi
  awk -v s="$start" -v e="$end" -v c="$cpu" 'BEGIN { split(c, t, " "); printf "%.6f %.3f\n", e - s, t[1] + t[2] }'
}

min() { awk -v a="$1" -v b="$2" 'BEGIN { print (b == "" || a < b) ? a : b }'; }

{
  printf "%d lines of 142 bytes per run, best of %d alternating runs, relayed through cat\n" "$lines" "$runs"
  printf "%-14s %16s %16s %8s %12s %12s %10s %16s\n" "lines" "record lines/s" "plain lines/s" "ratio" \
    "record cpu s" "plain cpu s" "cpu ratio" "least kept"
  for kind in tools_call secret_note; do
    best_plain=""
    best_record=""
    cpu_plain=""
    cpu_record=""
    : > "$work/kept.txt"
    for _ in $(seq "$runs"); do
      read -r wall cpu < <(run_once "$work/$kind.jsonl")
      best_plain="$(min "$wall" "$best_plain")"
      cpu_plain="$(min "$cpu" "$cpu_plain")"
      read -r wall cpu < <(run_once "$work/$kind.jsonl" --record "$work/trace.jsonl")
      best_record="$(min "$wall" "$best_record")"
      cpu_record="$(min "$cpu" "$cpu_record")"
    done
    least_kept="$(sort -n "$work/kept.txt" | head -n 1)"
    if [ "$least_kept" -ne $((2 * lines)) ]; then
      echo "record_throughput: a record of $kind kept only $least_kept of $((2 * lines)) lines" >&2
    fi
    awk -v k="$kind" -v n="$lines" -v p="$best_plain" -v r="$best_record" -v d="$least_kept" \
      -v cp="$cpu_plain" -v cr="$cpu_record" 'BEGIN {
      printf "%-14s %16.0f %16.0f %8.2f %12.2f %12.2f %10.2f %9d of %d\n", k, n / r, n / p, p / r, cr, cp, cp / cr, d, 2 * n
    }'
  done
} | tee "$out"
