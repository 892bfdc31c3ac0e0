#!/usr/bin/env bash
# Two side-by-side measurements of `replay` against `mock`, both canned
# servers answering the same requests:
#
# 1. Throughput: `replay serve` and `mock` read the same file of tools/call
#    requests (the one bench/mock_throughput.sh sends: an initialize, its
#    notification, then the three mock tools in turn) and write their answers
#    to a file. The trace `replay serve` answers from is mock's own session on
#    those requests, recorded by `inspect --record` (every request and its
#    answer, in the record's own form), so its answers are mock's answers,
#    byte for byte, which is checked. Each run goes through
#    bench/answer_span.py, which reads the answers and times them. Best of
#    RUNS by wall clock and by CPU time, and two ratios:
#    - whole runs: `replay serve` reads its trace at start-up, and that time
#      is part of its run (the work done whole); it is also shown on its own
#      (the same trace, no requests);
#    - answering once ready: the rate from the first answer to the last
#      (wall clock: the answers after the first read of them over the time
#      to the last), and by CPU the run less the same program's run with no
#      requests (for replay serve, the reading of the trace; for mock, its
#      start-up).
# 2. Latency: bench/latency's driver sends one tools/call to `mock` at a time
#    and times each round trip (the direct path), back to back and, like
#    `replay load`, at RATE round trips per second timed from each one's
#    scheduled instant; `replay load` sends the same tools/call lines to
#    `mock` open loop at RATE requests/s and reports p50 from each request's
#    scheduled time. Lowest median of RUNS interleaved runs each. The goal's
#    ratio is against the direct path at the same rate: between round trips
#    both programs are idle, and a program woken from idle answers more
#    slowly than one kept busy back to back, whoever drives it.
#
# Usage: bench/replay_vs_mock.sh [PROGRAM]
#   PROGRAM   the built program (default: build/default/kelmarion_mcp_inspector)
#   DRIVER    the latency driver (default: build/default/bench/kmi_latency_driver)
#   REQUESTS  tools/call lines for the throughput runs (default 100000)
#   RUNS      runs of each (default 3)
#   RATE      replay load's rate (default 1000); LOAD_S its duration in seconds (default 5)
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
program="${1:-$here/build/default/kelmarion_mcp_inspector}"
driver="${DRIVER:-$here/build/default/bench/kmi_latency_driver}"
requests="${REQUESTS:-100000}"
runs="${RUNS:-3}"
rate="${RATE:-1000}"
load_s="${LOAD_S:-5}"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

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

# A trace of mock's session on the lines of $1, as inspect --record writes
# it; mock's answers go to $work/answers.jsonl.
make_trace() {
  rm -f "$work/recorded.jsonl"
  "$program" inspect --record "$work/recorded.jsonl" "$program" mock < "$1" > /dev/null 2>&1
  "$program" mock < "$1" > "$work/answers.jsonl"
  cat "$work/recorded.jsonl"
}
make_trace "$work/requests.jsonl" > "$work/trace.jsonl"

span_tool="$here/bench/answer_span.py"
# Runs "$@" `runs` times on $input through answer_span.py and prints the
# lowest wall and CPU times and the highest rate of answers once ready.
best_of() {
  local best="" best_cpu="" best_rate=0
  for ((run = 1; run <= runs; run++)); do
    local wall cpu span lines
    read -r wall cpu span lines <<< "$(python3 "$span_tool" "$input" "$work/out.jsonl" "$@")"
    if [ "$input" != /dev/null ]; then
      local answered
      answered="$(grep -c '"content":\[{' "$work/out.jsonl" || true)"
      if [ "$answered" -ne "$requests" ]; then
        echo "replay_vs_mock: $* answered $answered of $requests tool calls" >&2
        exit 1
      fi
      # replay serve gives mock's own answers: the same work, done whole.
      if ! cmp -s "$work/out.jsonl" "$work/answers.jsonl"; then
        echo "replay_vs_mock: $* did not answer as mock did" >&2
        exit 1
      fi
    fi
    if [ -z "$best" ] || awk -v a="$wall" -v b="$best" 'BEGIN { exit !(a < b) }'; then best="$wall"; fi
    if [ -z "$best_cpu" ] || awk -v a="$cpu" -v b="$best_cpu" 'BEGIN { exit !(a < b) }'; then best_cpu="$cpu"; fi
    best_rate="$(awk -v s="$span" -v n="$lines" -v b="$best_rate" 'BEGIN { r = s > 0 ? n / s : 0; print (r > b) ? r : b }')"
  done
  echo "$best $best_cpu $best_rate"
}
input="$work/requests.jsonl"
read -r mock_wall mock_cpu mock_rate <<< "$(best_of "$program" mock)"
read -r serve_wall serve_cpu serve_rate <<< "$(best_of "$program" replay serve "$work/trace.jsonl")"
input=/dev/null
read -r idle_wall idle_cpu _ <<< "$(best_of "$program" mock)"
read -r load_wall load_cpu _ <<< "$(best_of "$program" replay serve "$work/trace.jsonl")"

echo "1. $requests tools/call requests, best of $runs runs"
awk -v n="$requests" -v m="$mock_wall" -v mc="$mock_cpu" -v mr="$mock_rate" -v s="$serve_wall" -v sc="$serve_cpu" -v sr="$serve_rate" \
    -v l="$load_wall" -v lc="$load_cpu" -v i="$idle_wall" -v ic="$idle_cpu" -v size="$(wc -c < "$work/trace.jsonl")" 'BEGIN {
  printf "%-44s %10s %14s %10s %14s\n", "", "wall s", "requests/s", "CPU s", "requests/CPU-s"
  printf "%-44s %10.3f %14.0f %10.3f %14.0f\n", "mock", m, n / m, mc, n / mc
  printf "%-44s %10.3f %14.0f %10.3f %14.0f\n", "replay serve (trace read included)", s, n / s, sc, n / sc
  printf "%-44s %10.3f %14s %10.3f\n", "  of which reading the trace (" int(size / 1e6) " MB)", l, "", lc
  printf "%-44s %10.3f %14s %10.3f\n", "mock with no requests (its start-up)", i, "", ic
  printf "ratio replay serve / mock, whole runs: %.2fx by wall clock, %.2fx by CPU (goal: at least 0.8x)\n", m / s, mc / sc
  printf "answering once ready, first answer to last: mock %.0f requests/s, replay serve %.0f requests/s: %.2fx by wall clock\n", mr, sr, sr / mr
  ma = mc - ic; sa = sc - lc
  if (ma > 0 && sa > 0) {
    printf "answering by CPU, the run less the run with no requests: mock %.3f s, replay serve %.3f s: %.2fx (%.0f and %.0f requests/CPU-s)\n", ma, sa, ma / sa, n / ma, n / sa
  }
}'

# 2. Latency. The driver's lines, as a trace of mock's session.
awk 'BEGIN {
  print "{\"jsonrpc\":\"2.0\",\"id\":\"init\",\"method\":\"initialize\",\"params\":{\"protocolVersion\":\"2024-11-05\",\"capabilities\":{},\"clientInfo\":{\"name\":\"bench\",\"version\":\"1.0.0\"}}}"
  print "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/initialized\"}"
  for (i = 0; i < 1000; i++)
    print "{\"jsonrpc\":\"2.0\",\"id\":" i ",\"method\":\"tools/call\",\"params\":{\"name\":\"read_file\",\"arguments\":{\"path\":\"/home/agent/src/" (1000000 + i) ".cpp\"}}}"
}' > "$work/driver_requests.jsonl"
make_trace "$work/driver_requests.jsonl" > "$work/driver_trace.jsonl"

min() { awk -v a="$1" -v b="$2" 'BEGIN { print (b == "" || a < b) ? a : b }'; }
best_direct=""
best_paced=""
best_load=""
best_p99=""
for ((run = 1; run <= runs; run++)); do
  direct="$(NO_COLOR=1 "$driver" 500 5000 "$program" mock | awk '{ print $2 }')"
  best_direct="$(min "$direct" "$best_direct")"
  paced="$(NO_COLOR=1 "$driver" --rate "$rate" 500 $((rate * load_s)) "$program" mock | awk '{ print $2 }')"
  best_paced="$(min "$paced" "$best_paced")"
  report="$("$program" replay load "$work/driver_trace.jsonl" --rate "$rate" --duration "${load_s}s" --json -- "$program" mock)"
  p50="$(node -e 'const r = JSON.parse(process.argv[1]); console.log(r.latency.all.p50_us)' "$report")"
  p99="$(node -e 'const r = JSON.parse(process.argv[1]); console.log(r.latency.all.p99_us)' "$report")"
  best_load="$(min "$p50" "$best_load")"
  best_p99="$(min "$p99" "$best_p99")"
done
echo
echo "2. one tools/call at a time to mock, lowest median of $runs interleaved runs"
awk -v d="$best_direct" -v q="$best_paced" -v l="$best_load" -v p="$best_p99" -v rate="$rate" -v s="$load_s" 'BEGIN {
  printf "%-60s %12s\n", "path", "median us"
  printf "%-60s %12.2f\n", "direct: kmi_latency_driver, back to back", d
  printf "%-60s %12.2f\n", "direct: kmi_latency_driver --rate " rate ", from the scheduled time", q
  printf "%-60s %12.2f  (p99 %.2f)\n", "replay load --rate " rate " for " s "s (open loop)", l, p
  printf "ratio replay load / direct at the same rate: %.2fx (goal: at most 1.2x); against back to back %.2fx\n", l / q, l / d
}'
