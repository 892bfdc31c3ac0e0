#!/usr/bin/env bash
# The trace report against jq, side by side on one generated record.
#
# Generates a record of MESSAGES messages (tools/call requests to the server
# and their answers, in the form the recorder writes, about 300 bytes a line),
# then times, best of RUNS runs each:
#   - the full report (kmi_view_driver, which does what `view FILE` does);
#   - jq counting the tool calls per tool:
#       jq -r 'select(.kind=="request" and .tool) | .tool' | sort | uniq -c
# Writes the figures and the ratio to OUT and prints them.
#
# Usage: bench/view_vs_jq.sh [DRIVER]
#   DRIVER    the built driver (default: build/default/bench/kmi_view_driver)
#   MESSAGES  messages in the record (default 1000000)
#   RUNS      runs of each, the fastest counts (default 3)
#   OUT       result file (default: build/default/bench/view_vs_jq.txt)
# Needs jq (scripts/setup-deps installs it).
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
driver="${1:-$here/build/default/bench/kmi_view_driver}"
messages="${MESSAGES:-1000000}"
runs="${RUNS:-3}"
out="${OUT:-$here/build/default/bench/view_vs_jq.txt}"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
record="$work/trace.jsonl"

# A start record, then request and answer pairs over five tools; every
# hundredth answer is an error and every thousandth request raises an alert.
awk -v n="$messages" 'BEGIN {
  tools[0] = "read_file"; tools[1] = "execute_command"; tools[2] = "search_code";
  tools[3] = "write_file"; tools[4] = "list_directory";
  printf "{\"seq\":1,\"ts\":\"2026-12-15T17:05:12.000000001+00:00\",\"kind\":\"start\",\"argv\":[\"npx\",\"-y\",\"@modelcontextprotocol/server-everything\"],\"version\":\"1.0.0\"}\n"
  seq = 1; t = 0
  for (i = 1; 2 * i <= n; i++) {
    tool = tools[i % 5]
    arg = (i % 1000 == 0) ? "rm -rf /tmp/build_" i : "/home/agent/project/src/module_" i "/file.cpp"
    alert = (i % 1000 == 0) ? ",\"alerts\":[\"CRITICAL: Destructive filesystem command detected\"]" : ""
    seq++; t += 137
    req = "{\"jsonrpc\":\"2.0\",\"id\":" i ",\"method\":\"tools/call\",\"params\":{\"name\":\"" tool "\",\"arguments\":{\"path\":\"" arg "\"}}}"
    printf "{\"seq\":%d,\"ts\":\"2026-12-15T17:%02d:%02d.%06d+00:00\",\"dir\":\"to_server\",\"kind\":\"request\",\"id\":%d,\"method\":\"tools/call\",\"tool\":\"%s\"%s,\"bytes\":%d,\"message\":%s}\n", seq, (t / 60000000) % 60, (t / 1000000) % 60, t % 1000000, i, tool, alert, length(req), req
    lat = 200 + (i * 7919) % 5000
    seq++; t += lat
    err = (i % 100 == 0) ? ",\"error\":true" : ""
    iserr = (i % 100 == 0) ? "true" : "false"
    res = "{\"jsonrpc\":\"2.0\",\"id\":" i ",\"result\":{\"content\":[{\"type\":\"text\",\"text\":\"ok: 42 lines read from module " i "\"}],\"isError\":" iserr "}}"
    printf "{\"seq\":%d,\"ts\":\"2026-12-15T17:%02d:%02d.%06d+00:00\",\"dir\":\"to_agent\",\"kind\":\"response\",\"id\":%d,\"method\":\"tools/call\",\"tool\":\"%s\",\"latency_us\":%d,\"req_seq\":%d%s,\"bytes\":%d,\"message\":%s}\n", seq, (t / 60000000) % 60, (t / 1000000) % 60, t % 1000000, i, tool, lat, seq - 1, err, length(res), res
  }
}' > "$record"

size_mb=$(( $(stat -c %s "$record") / 1000000 ))
lines=$(wc -l < "$record")

best() {  # prints the fastest wall-clock seconds of RUNS runs of "$@"
  local best_s="" s
  for ((r = 0; r < runs; r++)); do
    local t0 t1
    t0=$(date +%s.%N)
    "$@" > /dev/null 2>&1
    t1=$(date +%s.%N)
    s=$(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }')
    if [ -z "$best_s" ] || awk -v s="$s" -v b="$best_s" 'BEGIN { exit !(s < b) }'; then best_s=$s; fi
  done
  printf '%.3f' "$best_s"
}

jq_count() {
  jq -r 'select(.kind=="request" and .tool) | .tool' "$record" | sort | uniq -c
}

view_s=$(best "$driver" "$record")
jq_s=$(best jq_count)
ratio=$(awk -v v="$view_s" -v j="$jq_s" 'BEGIN { print v / j }')

{
  echo "view_vs_jq: $(date -u +%Y-%m-%dT%H:%M:%SZ) on $(nproc) cores, best of $runs"
  echo "record: $lines lines, $size_mb MB ($messages messages)"
  echo "view report:  ${view_s} s"
  echo "jq per tool:  ${jq_s} s"
  printf 'ratio view/jq: %.3f (goal <= 0.100)\n' "$ratio"
} | tee "$out"
