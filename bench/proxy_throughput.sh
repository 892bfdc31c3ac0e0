#!/usr/bin/env bash
# Requests per second and latency of `proxy` under wrk, every request on a
# fresh connection (the proxy closes each one after its answer), side by side
# with nginx (on PATH, in /usr/sbin, or NGINX_BIN=/path/to/nginx), both with
# two workers. Runs ROUNDS rounds (default 3), alternating the servers, keeps
# the best rate of each, prints them with the ratios and writes the summary to
# RESULT_FILE (default build/proxy_throughput.txt).
#
#   bench/proxy_throughput.sh [DURATION] [CONNECTIONS] [THREADS]
#
# Like with like: the proxy's answer has no Content-Length and ends at the
# close. wrk reads such an answer to the close, counts it, then counts the
# close as a "read" socket error too and opens one extra connection for it
# (twice as many accepts as counted requests under strace -c): every counted
# request costs the server two connections. nginx serves the same shape of
# answer from /close (no Content-Length, no chunking, "Connection: close",
# the body ended by the close); the ratio against it is the goal's. The ratio
# against nginx's usual fixed 200 with a Content-Length (/length, one
# connection per counted request) is printed beside it. A "read" error count
# equal to the request count is expected for the proxy and for nginx /close;
# real failures show as connect or timeout errors, or Non-2xx.
#
# Uses the optimised build (scripts/build default). Only 127.0.0.1 is used;
# every process started here is stopped on exit.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
program="${PROGRAM:-$here/build/default/kelmarion_mcp_inspector}"
duration="${1:-5s}"
connections="${2:-64}"
threads="${3:-2}"
rounds="${ROUNDS:-3}"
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

# The first answer from a URL, headers and body, for the record.
show_answer() {
  echo "== answer from $1:"
  exec 3<>"/dev/tcp/127.0.0.1/$2"
  printf 'GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n' "$3" >&3
  tr -d '\r' <&3
  exec 3<&-
  echo
}

url_of() {
  case "$1" in
    proxy) echo "http://127.0.0.1:$proxy_port/" ;;
    nginx_close) echo "http://127.0.0.1:$nginx_port/close" ;;
    nginx_length) echo "http://127.0.0.1:$nginx_port/length" ;;
  esac
}

# The requests per second from a kept wrk report.
rate_of() { awk '/^Requests\/sec:/ { print $2 }' "$work/$1.wrk"; }

# The best rate of a server over all rounds, and that round's number.
best_of() {
  local best=0 best_round=1 rate
  for round in $(seq "$rounds"); do
    rate="$(rate_of "$1.$round")"
    if awk -v a="$rate" -v b="$best" 'BEGIN { exit !(a > b) }'; then
      best="$rate"
      best_round="$round"
    fi
  done
  echo "$best $best_round"
}

"$program" proxy -p "$proxy_port" >"$work/proxy.out" 2>&1 &
pids+=($!)
wait_for_port "$proxy_port"
show_answer proxy "$proxy_port" /
servers=(proxy)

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
    default_type application/json;
    add_header Access-Control-Allow-Origin *;
    # The proxy's shape of answer: the substitution filter drops the length
    # and, with chunking off, the body ends at the close.
    location /close {
      chunked_transfer_encoding off;
      sub_filter_types application/json;
      sub_filter '"intercepted"' '"intercepted"';
      return 200 '{"status":"intercepted","proxy":"kelmarion_mitm","line":"GET /close HTTP/1.1"}';
    }
    location /length {
      return 200 '{"status":"intercepted","proxy":"kelmarion_mitm","line":"GET /length HTTP/1.1"}';
    }
  }
}
EOF
  "$nginx" -p "$work/nginx" -c "$work/nginx/nginx.conf" -e "$work/nginx/error.log" &
  pids+=($!)
  wait_for_port "$nginx_port"
  nginx_version="$("$nginx" -v 2>&1 | sed 's/.*\///')"
  show_answer "nginx /close" "$nginx_port" /close
  show_answer "nginx /length" "$nginx_port" /length
  servers+=(nginx_close nginx_length)
else
  echo "(nginx not found: set NGINX_BIN=/path/to/nginx for the comparison run)"
fi

echo "== wrk -t$threads -c$connections -d$duration --latency, $rounds rounds"
for round in $(seq "$rounds"); do
  for server in "${servers[@]}"; do
    wrk -t"$threads" -c"$connections" -d"$duration" --latency "$(url_of "$server")" >"$work/$server.$round.wrk"
    echo "round $round $server: $(rate_of "$server.$round") requests/s"
  done
done

read -r proxy_rate proxy_round < <(best_of proxy)
echo
echo "== the proxy's best round ($proxy_round):"
cat "$work/proxy.$proxy_round.wrk"
echo
{
  echo "proxy_throughput: wrk -t$threads -c$connections -d$duration, fresh connection per request, loopback, best of $rounds alternating rounds"
  echo "proxy requests/s: $proxy_rate"
  if [ -n "$nginx" ]; then
    read -r close_rate _ < <(best_of nginx_close)
    read -r length_rate _ < <(best_of nginx_length)
    echo "nginx $nginx_version (2 workers), same answer shape (no Content-Length, ends at the close) requests/s: $close_rate"
    echo "nginx $nginx_version (2 workers), fixed 200 with Content-Length requests/s: $length_rate"
    awk -v p="$proxy_rate" -v n="$close_rate" 'BEGIN { printf "ratio proxy/nginx, same answer shape: %.2f\n", p / n }'
    awk -v p="$proxy_rate" -v n="$length_rate" 'BEGIN { printf "ratio proxy/nginx with Content-Length (half the connections per request): %.2f\n", p / n }'
  fi
} | tee "$work/summary"
mkdir -p "$(dirname "$result_file")"
cp "$work/summary" "$result_file"
