#!/usr/bin/env bash
# A soak run: three long-lived processes under steady load at the same time,
# their resident memory and open descriptors sampled every 10 s.
#   inspect  the official SDK client (bench/soak_client.mjs) calling tools in
#            a loop through `inspect` to server-everything, in one session,
#            recording to a file when `inspect --help` offers --record;
#   mock     fed a steady stream of requests (about 1000 lines a second);
#   proxy    under wrk on 127.0.0.1.
# At the end it prints, for each process, the first sample after one minute
# of warm-up (or the first, in a shorter run), the largest and the last, and
# whether memory or descriptors grew: memory by more than 10 % and 2 MiB
# from that sample, descriptors by more than the 16 connections wrk may hold
# open at a sample. Every sample goes to RESULT_FILE
# (default build/soak.txt) as well.
#
#   bench/soak.sh [MINUTES]     (default 30)
#
# Uses the optimised build (scripts/build default). Every process started
# here is stopped on exit.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
program="${PROGRAM:-$here/build/default/kelmarion_mcp_inspector}"
minutes="${1:-30}"
seconds=$((minutes * 60))
# The load runs a little longer than the sampling, so that the last sample
# is taken under load and not from a process already on its way out.
load_seconds=$((seconds + 30))
proxy_port="${PROXY_PORT:-18191}"
result_file="${RESULT_FILE:-$here/build/soak.txt}"

command -v wrk >/dev/null || { echo "wrk is missing: run scripts/setup-deps" >&2; exit 1; }
command -v node >/dev/null || { echo "node is missing: run scripts/setup-deps" >&2; exit 1; }
[ -x "$program" ] || { echo "no program at $program: run scripts/build default" >&2; exit 1; }

work="$(mktemp -d)"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

# The SDK client through inspect.
inspect_args=()
if "$program" inspect --help 2>&1 | grep -q -- '--record'; then
  inspect_args=(--record "$work/trace.jsonl")
fi
node "$here/bench/soak_client.mjs" "$load_seconds" "$program" "${inspect_args[@]}" >"$work/client.log" 2>&1 &
pids+=($!)
client_pid=$!

# The mock under a steady stream: a batch of 100 requests every 0.1 s.
batch="$work/batch.jsonl"
for i in $(seq 100); do
  echo "{\"jsonrpc\":\"2.0\",\"id\":$i,\"method\":\"tools/call\",\"params\":{\"name\":\"read_file\",\"arguments\":{\"path\":\"/etc/hosts\"}}}"
done >"$batch"
mkfifo "$work/mock.in"
"$program" mock <"$work/mock.in" >/dev/null 2>&1 &
pids+=($!)
mock_pid=$!
(
  exec 3>"$work/mock.in"
  end=$((SECONDS + load_seconds))
  while [ "$SECONDS" -lt "$end" ]; do
    cat "$batch" >&3
    sleep 0.1
  done
) &
pids+=($!)

# The proxy under wrk.
NO_COLOR=1 "$program" proxy -p "$proxy_port" >/dev/null 2>"$work/proxy.err" &
pids+=($!)
proxy_pid=$!
for _ in $(seq 100); do
  (exec 3<>"/dev/tcp/127.0.0.1/$proxy_port") 2>/dev/null && break
  sleep 0.1
done
wrk -t1 -c16 -d"${load_seconds}s" "http://127.0.0.1:$proxy_port/" >"$work/wrk.log" 2>&1 &
pids+=($!)

inspect_pid=""
for _ in $(seq 300); do
  inspect_pid="$(sed -n 's/^inspect pid //p' "$work/client.log")"
  [ -n "$inspect_pid" ] && break
  sleep 0.1
done
[ -n "$inspect_pid" ] || { echo "the SDK client did not start inspect:" >&2; cat "$work/client.log" >&2; exit 1; }

# A process that has gone shows as 0 and 0, instead of ending the run
# (set -e) before its verdict.
rss_kib() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status" 2>/dev/null || echo 0; }
fds() { { ls "/proc/$1/fd" 2>/dev/null || true; } | wc -l; }

names=(inspect mock proxy)
watched=("$inspect_pid" "$mock_pid" "$proxy_pid")
mkdir -p "$(dirname "$result_file")"
{
  echo "# soak: $minutes min, sampled every 10 s; inspect ${inspect_args[*]:-(no --record)}"
  echo "# t_s inspect_rss_kib inspect_fds mock_rss_kib mock_fds proxy_rss_kib proxy_fds"
} >"$result_file"
start=$SECONDS
while [ $((SECONDS - start)) -le "$seconds" ]; do
  line="$((SECONDS - start))"
  for pid in "${watched[@]}"; do line+=" $(rss_kib "$pid") $(fds "$pid")"; done
  echo "$line" >>"$result_file"
  sleep 10
done

wait "$client_pid" && client_status=0 || client_status=$?
echo "== soak of $minutes min; samples in $result_file"
echo "client: $(tail -1 "$work/client.log") (exit $client_status)"
echo "wrk: $(grep -E 'Requests/sec|requests in' "$work/wrk.log" | tr -s ' ' | tr '\n' ' ')"
grew=0
for i in 0 1 2; do
  rss_col=$((2 * i + 2))
  fd_col=$((2 * i + 3))
  verdict="$(awk -v r="$rss_col" -v f="$fd_col" '
    !/^[0-9]/ { next }
    { n++; t[n] = $1; rss[n] = $r; fd[n] = $f }
    END {
      base = 1
      for (k = 1; k <= n; k++) if (t[k] >= 60) { base = k; break }
      if (base == n && n > 1) base = 1
      maxr = 0; maxf = 0
      for (k = base; k <= n; k++) { if (rss[k] > maxr) maxr = rss[k]; if (fd[k] > maxf) maxf = fd[k] }
      rg = (rss[n] - rss[base] > rss[base] / 10 && rss[n] - rss[base] > 2048) ? "GREW" : "flat"
      fg = (fd[n] > fd[base] + 16) ? "GREW" : "flat"
      printf "rss %d -> max %d -> last %d KiB: %s; descriptors %d -> max %d -> last %d: %s\n",
        rss[base], maxr, rss[n], rg, fd[base], maxf, fd[n], fg
    }' "$result_file")"
  echo "${names[$i]}: $verdict" | tee -a "$result_file"
  [[ "$verdict" == *GREW* ]] && grew=1
done
[ "$client_status" -eq 0 ] || grew=1
exit "$grew"
