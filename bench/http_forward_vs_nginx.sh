#!/usr/bin/env bash
# The cost of `kelmarion_mcp_inspector proxy --upstream` against nginx as a
# reverse proxy in front of the same upstream, measured side by side.
#
# The upstream is a second nginx (one worker) answering POST /mcp with a
# fixed JSON-RPC result and GET /sse with a 10-event stream. The yardstick is
# nginx with 2 workers, proxy_pass, proxy_buffering off and kept-alive
# upstream connections; the proxy runs its usual one worker per processor.
# The load is wrk with bench/http_post.lua (a tools/call POST per request on
# kept-alive connections).
#
# Prints, for each figure, the two values and their ratio:
#   - throughput (requests/s, best of RUNS runs of DURATION s, 64
#     connections), without and with --record;
#   - latency added over the upstream alone, p50 and p99, with one connection
#     sending one request at a time (a rate both sustain);
#   - time to the first byte of the 10-event stream (median of 200 curls);
#   - peak RSS of the proxy holding 1,000 idle event streams for STREAM_SECONDS
#     (upstream: bench/http_idle_streams.mjs), beside nginx's workers.
# Also writes the table to OUT.
#
# Usage: bench/http_forward_vs_nginx.sh [PROGRAM]
#   PROGRAM         the built program (default: build/default/kelmarion_mcp_inspector)
#   RUNS            runs per throughput figure (default 3)
#   DURATION        seconds per wrk run (default 10)
#   STREAMS         idle streams for the memory figure (default 1000)
#   STREAM_SECONDS  how long they are held (default 60)
#   BASE_PORT       first of the six loopback ports used (default 18700)
#   OUT             where the table goes as well (default: build/http_forward_vs_nginx.txt)
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
program="${1:-$here/build/default/kelmarion_mcp_inspector}"
runs="${RUNS:-3}"
duration="${DURATION:-10}"
streams="${STREAMS:-1000}"
stream_seconds="${STREAM_SECONDS:-60}"
base="${BASE_PORT:-18700}"
out="${OUT:-$here/build/http_forward_vs_nginx.txt}"
for tool in nginx wrk curl node; do
  command -v "$tool" >/dev/null || { echo "http_forward_vs_nginx: $tool is missing (scripts/setup-deps)" >&2; exit 1; }
done
[ -x "$program" ] || { echo "http_forward_vs_nginx: $program is not built" >&2; exit 1; }

upstream_port=$base
nginx_port=$((base + 1))
kmi_port=$((base + 2))
kmi_record_port=$((base + 3))
stream_upstream_port=$((base + 4))
stream_proxy_port=$((base + 5))

work="$(mktemp -d)"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
ulimit -n 65536 2>/dev/null || true

# ---- the two nginx ----------------------------------------------------------
answer='{"jsonrpc":"2.0","id":7,"result":{"content":[{"type":"text","text":"The sum of 2 and 3 is 5."}]}}'
for i in $(seq 1 10); do
  printf 'event: message\ndata: {"jsonrpc":"2.0","method":"notifications/progress","params":{"progressToken":1,"progress":%d,"total":10}}\n\n' "$i"
done > "$work/events.txt"

write_nginx_conf() {  # NAME WORKERS SERVER-BLOCK
  mkdir -p "$work/$1"
  cat > "$work/$1/nginx.conf" <<EOF
worker_processes $2;
pid $work/$1/nginx.pid;
error_log $work/$1/error.log warn;
events { worker_connections 8192; }
http {
  access_log off;
  client_body_temp_path $work/$1/body;
  proxy_temp_path $work/$1/proxy;
  fastcgi_temp_path $work/$1/fastcgi;
  uwsgi_temp_path $work/$1/uwsgi;
  scgi_temp_path $work/$1/scgi;
  keepalive_requests 1000000;
  $3
}
EOF
}
write_nginx_conf upstream 1 "server {
    listen 127.0.0.1:$upstream_port;
    location = /mcp { default_type application/json; return 200 '$answer'; }
    location = /sse { default_type text/event-stream; alias $work/events.txt; }
  }"
write_nginx_conf proxy 2 "upstream mcp { server 127.0.0.1:$upstream_port; keepalive 64; }
  server {
    listen 127.0.0.1:$nginx_port;
    location / {
      proxy_pass http://mcp;
      proxy_http_version 1.1;
      proxy_set_header Connection \"\";
      proxy_buffering off;
    }
  }"
for name in upstream proxy; do
  nginx -p "$work/$name" -c "$work/$name/nginx.conf" -g 'daemon off;' 2>>"$work/$name/error.log" &
  pids+=($!)
done

"$program" proxy -p "$kmi_port" --upstream "http://127.0.0.1:$upstream_port/mcp" >/dev/null 2>"$work/kmi.err" &
pids+=($!)
has_record=0
if "$program" proxy --help | grep -q -- '--record'; then
  has_record=1
  "$program" proxy -p "$kmi_record_port" --upstream "http://127.0.0.1:$upstream_port/mcp" \
    --record "$work/trace.jsonl" >/dev/null 2>"$work/kmi_record.err" &
  pids+=($!)
fi

wait_for() {  # PORT
  for _ in $(seq 1 100); do
    curl -s -o /dev/null "http://127.0.0.1:$1/mcp" -d '{}' && return 0
    sleep 0.1
  done
  echo "http_forward_vs_nginx: nothing answers on port $1" >&2
  exit 1
}
for port in "$upstream_port" "$nginx_port" "$kmi_port"; do wait_for "$port"; done
[ "$has_record" = 1 ] && wait_for "$kmi_record_port"

# ---- throughput ---------------------------------------------------------------
throughput() {  # PORT: requests/s of one wrk run
  wrk -t2 -c64 -d"${duration}s" -s "$here/bench/http_post.lua" "http://127.0.0.1:$1/mcp" |
    awk '/^Requests\/sec:/ { print $2 }'
}
best() { sort -g | tail -1; }
best_nginx=(); best_kmi=(); best_rec=()
for _ in $(seq 1 "$runs"); do
  best_nginx+=("$(throughput "$nginx_port")")
  best_kmi+=("$(throughput "$kmi_port")")
  [ "$has_record" = 1 ] && best_rec+=("$(throughput "$kmi_record_port")")
done
tp_nginx=$(printf '%s\n' "${best_nginx[@]}" | best)
tp_kmi=$(printf '%s\n' "${best_kmi[@]}" | best)
tp_rec=n/a
[ "$has_record" = 1 ] && tp_rec=$(printf '%s\n' "${best_rec[@]}" | best)

# ---- latency added at one request at a time ---------------------------------
# wrk prints percentiles as 123.45us, 1.23ms or 1.02s; in µs here.
percentiles() {  # PORT: "p50 p99" in µs
  wrk -t1 -c1 -d"${duration}s" --latency -s "$here/bench/http_post.lua" "http://127.0.0.1:$1/mcp" |
    awk 'function us(v) { if (v ~ /us$/) return v + 0; if (v ~ /ms$/) return v * 1000; if (v ~ /s$/) return v * 1000000; return v }
         $1 == "50%" { p50 = us($2) } $1 == "99%" { p99 = us($2) } END { print p50, p99 }'
}
read -r direct50 direct99 < <(percentiles "$upstream_port")
read -r nginx50 nginx99 < <(percentiles "$nginx_port")
read -r kmi50 kmi99 < <(percentiles "$kmi_port")

# ---- time to the first event of a 10-event stream (median of 200) ---------
median_us() { sort -g | awk '{ v[NR] = $1 } END { printf "%.0f\n", v[int((NR + 1) / 2)] * 1000000 }'; }
# Both proxies are asked in turn, so that a change in the machine's load
# falls on both arms alike.
: >"$work/ttfe.nginx"; : >"$work/ttfe.kmi"
for _ in $(seq 1 200); do
  curl -s -o /dev/null -w '%{time_starttransfer}\n' "http://127.0.0.1:$nginx_port/sse" >>"$work/ttfe.nginx"
  curl -s -o /dev/null -w '%{time_starttransfer}\n' "http://127.0.0.1:$kmi_port/sse" >>"$work/ttfe.kmi"
done
ttfe_nginx=$(median_us <"$work/ttfe.nginx")
ttfe_kmi=$(median_us <"$work/ttfe.kmi")

# ---- 1,000 idle streams -------------------------------------------------------
node "$here/bench/http_idle_streams.mjs" upstream "$stream_upstream_port" &
pids+=($!)
"$program" proxy -p "$stream_proxy_port" --upstream "http://127.0.0.1:$stream_upstream_port/mcp" >/dev/null 2>&1 &
stream_proxy=$!
pids+=($stream_proxy)
sleep 1
held=$(node "$here/bench/http_idle_streams.mjs" clients "http://127.0.0.1:$stream_proxy_port/mcp" "$streams" "$stream_seconds")
peak_kb=$(awk '/^VmHWM:/ { print $2 }' "/proc/$stream_proxy/status")

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (a == "n/a" || b + 0 == 0) print "n/a"; else printf "%.2f", a / b }'; }
added() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.0f", a - b }'; }
{
  echo "# proxy --upstream against nginx (proxy_pass, proxy_buffering off, keepalive, 2 workers)"
  echo "# $(date -u '+%Y-%m-%d %H:%M UTC') on $(nproc) cores; $(nginx -v 2>&1); wrk -t2 -c64 -d${duration}s, best of $runs"
  printf '%-44s %14s %14s %8s\n' "figure" "kmi" "nginx" "ratio"
  printf '%-44s %14.0f %14.0f %8s\n' "throughput, requests/s (higher is better)" "$tp_kmi" "$tp_nginx" "$(ratio "$tp_kmi" "$tp_nginx")"
  printf '%-44s %14s %14.0f %8s\n' "throughput with --record, requests/s" "$tp_rec" "$tp_nginx" "$(ratio "$tp_rec" "$tp_nginx")"
  printf '%-44s %14s %14s %8s\n' "added latency p50, µs (lower is better)" "$(added "$kmi50" "$direct50")" \
    "$(added "$nginx50" "$direct50")" "$(ratio "$(added "$kmi50" "$direct50")" "$(added "$nginx50" "$direct50")")"
  printf '%-44s %14s %14s %8s\n' "added latency p99, µs" "$(added "$kmi99" "$direct99")" \
    "$(added "$nginx99" "$direct99")" "$(ratio "$(added "$kmi99" "$direct99")" "$(added "$nginx99" "$direct99")")"
  printf '%-44s %14s %14s %8s\n' "  (p50/p99 µs: upstream alone $direct50/$direct99)" "$kmi50/$kmi99" "$nginx50/$nginx99" ""
  printf '%-44s %14s %14s %8s\n' "time to first event of 10, median µs" "$ttfe_kmi" "$ttfe_nginx" "$(ratio "$ttfe_kmi" "$ttfe_nginx")"
  printf '%-44s %14s\n' "peak RSS, $streams idle streams ${stream_seconds}s, MB" "$(awk -v k="$peak_kb" 'BEGIN { printf "%.1f", k / 1024 }')"
  echo "# streams: $held"
} | tee "$out"
