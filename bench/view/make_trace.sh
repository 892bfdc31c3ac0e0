#!/usr/bin/env bash
# Writes a record of MESSAGES messages to standard output, in the form the
# recorder writes (about 300 bytes a line): a start record, then tools/call
# requests to the server over five tools, each answered; every hundredth
# answer is an error and every thousandth request raises an alert. The same
# record bench/view_vs_jq.sh and bench/view_html_vs_text.sh time.
#
# Usage: bench/view/make_trace.sh MESSAGES > trace.jsonl
set -euo pipefail
awk -v n="${1:?MESSAGES}" 'BEGIN {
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
}'
