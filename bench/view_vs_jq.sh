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
# Needs jq (scripts/setup-deps installs it).
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
driver="${1:-$here/build/default/bench/kmi_view_driver}"
messages="${MESSAGES:-1000000}"
runs="${RUNS:-3}"
out="${OUT:-$here/build/default/bench/view_vs_jq.txt}"
before="${BEFORE:-}"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
record="$work/trace.jsonl"

# A start record, then request and answer pairs over five tools; every
# hundredth answer is an error and every thousandth request raises an alert.
awk -v n="$messages" 'BEGIN {
  tools[0] = "read_file"; tools[1] = "execute_command"; tools[2] = "search_code";
  tools[3] = "write_file"; tools[4] = "list_directory";
  printf "{\"seq\":1,\"ts\":\"2026-12-15T17:05:12.000000001+00:00\",\"run\":\"1a2b3c4d\",\"kind\":\"start\",\"argv\":[\"npx\",\"-y\",\"@modelcontextprotocol/server-everything\"],\"version\":\"1.0.0\"}\n"
  seq = 1; t = 0
  for (i = 1; 2 * i <= n; i++) {
    tool = tools[i % 5]
    arg = (i % 1000 == 0) ? "rm -rf /tmp/build_" i : "/home/agent/project/src/module_" i "/file.cpp"
    alert = (i % 1000 == 0) ? ",\"alerts\":[\"CRITICAL: Destructive filesystem command detected\"]" : ""
    seq++; t += 137
    req = "{\"jsonrpc\":\"2.0\",\"id\":" i ",\"method\":\"tools/call\",\"params\":{\"name\":\"" tool "\",\"arguments\":{\"path\":\"" arg "\"}}}"
    printf "{\"seq\":%d,\"ts\":\"2026-12-15T17:%02d:%02d.%06d000+00:00\",\"run\":\"1a2b3c4d\",\"dir\":\"to_server\",\"kind\":\"request\",\"id\":%d,\"method\":\"tools/call\",\"tool\":\"%s\"%s,\"bytes\":%d,\"message\":%s}\n", seq, (t / 60000000) % 60, (t / 1000000) % 60, t % 1000000, i, tool, alert, length(req), req
    lat = 200 + (i * 7919) % 5000
    seq++; t += lat
    err = (i % 100 == 0) ? ",\"error\":true" : ""
    iserr = (i % 100 == 0) ? "true" : "false"
    res = "{\"jsonrpc\":\"2.0\",\"id\":" i ",\"result\":{\"content\":[{\"type\":\"text\",\"text\":\"ok: 42 lines read from module " i "\"}],\"isError\":" iserr "}}"
    printf "{\"seq\":%d,\"ts\":\"2026-12-15T17:%02d:%02d.%06d000+00:00\",\"run\":\"1a2b3c4d\",\"dir\":\"to_agent\",\"kind\":\"response\",\"id\":%d,\"method\":\"tools/call\",\"tool\":\"%s\",\"latency_us\":%d,\"req_seq\":%d%s,\"bytes\":%d,\"message\":%s}\n", seq, (t / 60000000) % 60, (t / 1000000) % 60, t % 1000000, i, tool, lat, seq - 1, err, length(res), res
  }
}' > "$record"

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
} | tee "$out"
