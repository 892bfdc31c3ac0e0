#!/usr/bin/env bash
# Requests per second and latency of `proxy` under wrk, every request on a
# fresh connection (the proxy closes each one after its answer), side by side
# with nginx (on PATH, in /usr/sbin, or NGINX_BIN=/path/to/nginx) answering
# every request with a fixed 200 and closing, both with two workers. Prints
# both rates and the ratio proxy/nginx, and writes the summary to
# RESULT_FILE (default build/proxy_throughput.txt).
#
#   bench/proxy_throughput.sh [DURATION] [CONNECTIONS] [THREADS]
#
# The proxy ends each answer by closing the connection and sends no
# Content-Length, so wrk counts every answer it read to the close as a "read"
# socket error as well: that count equals the request count and means nothing
# went wrong. Real failures show as connect or timeout errors, or Non-2xx.
# wrk also opens one extra connection for each answer that ends at the close
# (seen as twice as many accepts as counted requests under strace -c), and
# nginx's fixed 200 carries a Content-Length, so the two rates are not the
# same work: the proxy serves about two connections per counted request.
#
# Uses the optimised build (scripts/build default). Only 127.0.0.1 is used;
# every process started here is stopped on exit.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
program="${PROGRAM:-$here/build/default/kelmarion_mcp_inspector}"
duration="${1:-10s}"
connections="${2:-64}"
threads="${3:-2}"
proxy_port="${PROXY_PORT:-18189}"
nginx_port="${NGINX_PORT:-18190}"
nginx="${NGINX_BIN:-$(command -v nginx || command -v /usr/sbin/nginx || true)}"
result_file="${RESULT_FILE:-$here/build/proxy_throughput.txt}"

command -v wrk >/dev/null || { echo "wrk is missing: run scripts/setup-deps" >&2; exit 1; }
[ -x "$program" ] || { echo "no program at $program: run scripts/build default" >&2; exit 1; }

work="$(mktemp -d)"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

# Waits up to ten seconds for something to accept connections on the port.
wait_for_port() {
  for _ in $(seq 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.1
  done
  echo "nothing listens on port $1" >&2
  return 1
}

# Runs wrk against the port, shows its report and keeps it in $work/$3.wrk.
run_wrk() {
  echo "== $1: wrk -t$threads -c$connections -d$duration --latency http://127.0.0.1:$2/"
  wrk -t"$threads" -c"$connections" -d"$duration" --latency "http://127.0.0.1:$2/" | tee "$work/$3.wrk"
  echo
}

# The requests per second from a kept wrk report.
rate_of() { awk '/^Requests\/sec:/ { print $2 }' "$work/$1.wrk"; }

"$program" proxy -p "$proxy_port" >"$work/proxy.out" 2>&1 &
pids+=($!)
wait_for_port "$proxy_port"
run_wrk "kelmarion_mcp_inspector proxy" "$proxy_port" proxy

if [ -n "$nginx" ]; then
  mkdir -p "$work/nginx"
  cat >"$work/nginx/nginx.conf" <<EOF
daemon off;
worker_processes 2;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $work/nginx;
  proxy_temp_path $work/nginx;
  fastcgi_temp_path $work/nginx;
  uwsgi_temp_path $work/nginx;
  scgi_temp_path $work/nginx;
  server {
    listen 127.0.0.1:$nginx_port backlog=128;
    keepalive_timeout 0;
    location / {
      default_type application/json;
      add_header Access-Control-Allow-Origin *;
      return 200 '{"status":"intercepted","proxy":"kelmarion_mitm","line":"GET / HTTP/1.1"}';
    }
  }
}
EOF
  "$nginx" -p "$work/nginx" -c "$work/nginx/nginx.conf" -e "$work/nginx/error.log" &
  pids+=($!)
  wait_for_port "$nginx_port"
  nginx_version="$("$nginx" -v 2>&1 | sed 's/.*\///')"
  run_wrk "nginx $nginx_version, fixed 200, keepalive_timeout 0" "$nginx_port" nginx
else
  echo "(nginx not found: set NGINX_BIN=/path/to/nginx for the comparison run)"
fi

proxy_rate="$(rate_of proxy)"
{
  echo "proxy_throughput: wrk -t$threads -c$connections -d$duration, fresh connection per request, loopback"
  echo "proxy requests/s: $proxy_rate"
  if [ -n "$nginx" ]; then
    nginx_rate="$(rate_of nginx)"
    echo "nginx $nginx_version (2 workers) requests/s: $nginx_rate"
    awk -v p="$proxy_rate" -v n="$nginx_rate" 'BEGIN { printf "ratio proxy/nginx: %.2f\n", p / n }'
  fi
} | tee "$work/summary"
mkdir -p "$(dirname "$result_file")"
cp "$work/summary" "$result_file"
