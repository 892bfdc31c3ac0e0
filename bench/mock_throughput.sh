#!/usr/bin/env bash
# Throughput of `kelmarion_mcp_inspector mock` against a small MCP server on
# the official TypeScript SDK that offers the same three tools
# (bench/sdk_mock_server.mjs): both read the same file of tools/call requests
# (after an initialize and its notification) on standard input and write their
# answers to a file. Reports requests per second for each (best of RUNS runs)
# and the ratio.
#
# Usage: bench/mock_throughput.sh [PROGRAM]
#   PROGRAM   the built program (default: build/default/kelmarion_mcp_inspector)
#   REQUESTS  tools/call lines per run (default 100000)
#   RUNS      runs per server, the fastest counts (default 3)
# Needs node and tests/interop/node_modules (scripts/setup-deps installs both).
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
program="${1:-$here/build/default/kelmarion_mcp_inspector}"
requests="${REQUESTS:-100000}"
runs="${RUNS:-3}"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# The three tools in turn, each with its argument, ids counting up.
awk -v n="$requests" 'BEGIN {
  print "{\"jsonrpc\":\"2.0\",\"id\":0,\"method\":\"initialize\",\"params\":{\"protocolVersion\":\"2024-11-05\",\"capabilities\":{},\"clientInfo\":{\"name\":\"bench\",\"version\":\"1.0.0\"}}}"
  print "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/initialized\"}"
  for (i = 1; i <= n; i++) {
    if (i % 3 == 1) call = "\"name\":\"read_file\",\"arguments\":{\"path\":\"/home/agent/project/src/file_" i ".cpp\"}"
    else if (i % 3 == 2) call = "\"name\":\"execute_command\",\"arguments\":{\"cmd\":\"ls -la /tmp/run_" i "\"}"
    else call = "\"name\":\"query_database\",\"arguments\":{\"sql\":\"SELECT * FROM users WHERE id = " i "\"}"
    print "{\"jsonrpc\":\"2.0\",\"id\":" i ",\"method\":\"tools/call\",\"params\":{" call "}}"
  }
}' > "$work/requests.jsonl"

now_ns() { date +%s%N; }

# Runs "$@" over the requests `runs` times; prints the fastest time in
# seconds, after checking that every tools/call got its text result.
best_seconds() {
  local best=""
  for ((run = 1; run <= runs; run++)); do
    local start end
    start="$(now_ns)"
    "$@" < "$work/requests.jsonl" > "$work/responses.jsonl"
    end="$(now_ns)"
    local answered
    answered="$(grep -c '"content":\[{' "$work/responses.jsonl" || true)"
    if [ "$answered" -ne "$requests" ]; then
      echo "mock_throughput: $1 answered $answered of $requests tool calls" >&2
      exit 1
    fi
    local elapsed=$((end - start))
    if [ -z "$best" ] || [ "$elapsed" -lt "$best" ]; then best="$elapsed"; fi
  done
  awk -v ns="$best" 'BEGIN { printf "%.3f", ns / 1e9 }'
}

mock_s="$(best_seconds "$program" mock)"
sdk_s="$(best_seconds node "$here/bench/sdk_mock_server.mjs")"

awk -v n="$requests" -v runs="$runs" -v mock="$mock_s" -v sdk="$sdk_s" -v node="$(node --version)" 'BEGIN {
  printf "%d tools/call requests, fastest of %d runs\n", n, runs
  printf "  kelmarion_mcp_inspector mock : %8.3f s  %10.0f requests/s\n", mock, n / mock
  printf "  official SDK server (%s) : %8.3f s  %10.0f requests/s\n", node, sdk, n / sdk
  printf "  ratio                        : %8.1fx\n", sdk / mock
}'
