#!/usr/bin/env bash
# Peak resident memory of the program's relays and mock server where the
# input could make it grow without end, measured with /usr/bin/time -v:
#   mock, one LINE_MB MB line        answered and discarded as it is read
#   inspect cat, one LINE_MB MB line relayed in pieces, never held whole
#   inspect cat, 1,100 tool calls of 5 MB each
#                                    parsed and recorded; each frame keeps
#                                    at most 64 KiB of its params
# The goal for each is a peak under 200 MB, and for the one line also at most
# 4 times the line's size. Also checks that every byte came back. Prints a
# table and writes it to OUT.
#
# Usage: bench/memory.sh [PROGRAM]
#   PROGRAM  the built program (default: build/default/kelmarion_mcp_inspector)
#   LINE_MB  the size of the one line in MiB (default 300)
#   OUT      where the table goes as well (default: build/memory.txt)
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
out="${OUT:-$here/build/memory.txt}"
line_mb="${LINE_MB:-300}"

if [ ! -x "$program" ]; then
  echo "memory: $program is not built (scripts/build default)" >&2
  exit 1
fi
if [ ! -x /usr/bin/time ]; then
  echo "memory: /usr/bin/time is missing (Debian package: time)" >&2
  exit 1
fi


# One LINE_MB MiB line: a tools/call whose argument is LINE_MB MiB of 'a'.
python3 - "$work" "$line_mb" <<'EOF'
import sys
work = sys.argv[1]
line_mb = int(sys.argv[2])
with open(f"{work}/huge_line.jsonl", "wb") as f:
    f.write(b'{"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"read_file","arguments":{"path":"')
    chunk = b"a" * (1 << 20)
    for _ in range(line_mb):
        f.write(chunk)
    f.write(b'"}}}\n')
with open(f"{work}/calls.jsonl", "wb") as f:
    value = b"b" * (5 * 1000 * 1000)
    for i in range(1100):
        f.write(b'{"jsonrpc":"2.0","id":%d,"method":"tools/call","params":{"name":"write_file","arguments":{"content":"' % i)
        f.write(value)
        f.write(b'"}}}\n')
EOF

# Peak resident kilobytes of "$@" reading $1 and writing to $2.
peak_kb() {
  local input="$1" output="$2"
  shift 2
  NO_COLOR=1 /usr/bin/time -v -o "$work/time.txt" "$@" < "$input" > "$output"
  awk -F': ' '/Maximum resident set size/ {print $2}' "$work/time.txt"
}

# inspect writes its banner and launch line first; the rest must be the input.
check_relayed() {
  local input="$1" output="$2"
  if ! tail -n +6 "$output" | cmp -s - "$input"; then
    echo "memory: inspect did not relay $input byte for byte" >&2
    exit 1
  fi
}

mock_kb="$(peak_kb "$work/huge_line.jsonl" "$work/mock.out" "$program" mock)"
if ! grep -q '"code":-32600' "$work/mock.out"; then
  echo "memory: mock did not answer the over-long line with -32600" >&2
  exit 1
fi
inspect_line_kb="$(peak_kb "$work/huge_line.jsonl" "$work/inspect_line.out" "$program" inspect cat)"
check_relayed "$work/huge_line.jsonl" "$work/inspect_line.out"
inspect_calls_kb="$(peak_kb "$work/calls.jsonl" "$work/inspect_calls.out" "$program" inspect cat)"
check_relayed "$work/calls.jsonl" "$work/inspect_calls.out"

# The peak as a multiple of the line's size.
times_line() { awk -v kb="$1" -v mb="$line_mb" 'BEGIN { printf "%.2fx the line", kb / 1024 / mb }'; }

{
  echo "peak resident memory (goal: under 200 MB each, and at most 4x the one line)"
  printf '%-46s %8s MB  %s\n' "mock, one $line_mb MB line" "$((mock_kb / 1024))" "$(times_line "$mock_kb")"
  printf '%-46s %8s MB  %s\n' "inspect cat, one $line_mb MB line" "$((inspect_line_kb / 1024))" "$(times_line "$inspect_line_kb")"
  printf '%-46s %8s MB\n' "inspect cat, 1,100 tool calls of 5 MB" "$((inspect_calls_kb / 1024))"
} | bench_result "$out"
