#!/usr/bin/env bash
# Throughput of `kelmarion_mcp_inspector mock` against a small MCP server on
# the official TypeScript SDK that offers the same three tools
# (bench/sdk_mock_server.mjs): both read the same file of tools/call requests
# (after an initialize and its notification) on standard input and write their
# answers to a file. Reports requests per second for each (best of RUNS runs)
# and the ratio, by wall-clock time and by CPU time.
#
# Usage: bench/mock_throughput.sh [PROGRAM]
#   PROGRAM   the built program (default: build/default/kelmarion_mcp_inspector)
#   REQUESTS  tools/call lines per run (default 100000)
#   RUNS      runs per server, the fastest counts (default 3)
# Needs node and tests/interop/node_modules (scripts/setup-test-deps installs both).
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
requests="${REQUESTS:-100000}"
runs="${RUNS:-3}"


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

# Runs "$@" over the requests `runs` times, checking each time that every
# tools/call got its text result. Prints the fastest wall-clock time and the
# smallest CPU time (user + system) in seconds. On a busy machine the CPU time
# is the steadier figure.
measure() {
  local best_wall="" best_cpu=""
  for ((run = 1; run <= runs; run++)); do
    local TIMEFORMAT='%R %U %S' timing
    timing="$({ time "$@" < "$work/requests.jsonl" > "$work/responses.jsonl"; } 2>&1)"
    local answered
    answered="$(grep -c '"content":\[{' "$work/responses.jsonl" || true)"
    if [ "$answered" -ne "$requests" ]; then
      echo "mock_throughput: $1 answered $answered of $requests tool calls" >&2
      exit 1
    fi
    read -r wall user sys <<< "$timing"
    local cpu
    cpu="$(awk -v u="$user" -v s="$sys" 'BEGIN { print u + s }')"
    if [ -z "$best_wall" ] || awk -v a="$wall" -v b="$best_wall" 'BEGIN { exit !(a < b) }'; then best_wall="$wall"; fi
    if [ -z "$best_cpu" ] || awk -v a="$cpu" -v b="$best_cpu" 'BEGIN { exit !(a < b) }'; then best_cpu="$cpu"; fi
  done
  echo "$best_wall $best_cpu"
}

read -r mock_wall mock_cpu <<< "$(measure "$program" mock)"
read -r sdk_wall sdk_cpu <<< "$(measure node "$here/bench/sdk_mock_server.mjs")"

awk -v n="$requests" -v runs="$runs" -v node="$(node --version)" \
    -v mw="$mock_wall" -v mc="$mock_cpu" -v sw="$sdk_wall" -v sc="$sdk_cpu" 'BEGIN {
  printf "%d tools/call requests per run, best of %d runs\n", n, runs
  printf "%-32s %10s %14s %10s %14s\n", "", "wall s", "requests/s", "CPU s", "requests/CPU-s"
  printf "%-32s %10.3f %14.0f %10.3f %14.0f\n", "kelmarion_mcp_inspector mock", mw, n / mw, mc, n / mc
  printf "%-32s %10.3f %14.0f %10.3f %14.0f\n", "official SDK server (node " node ")", sw, n / sw, sc, n / sc
  printf "%-32s %10s %13.1fx %10s %13.1fx\n", "ratio", "", sw / mw, "", sc / mc
}'
