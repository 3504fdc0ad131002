#!/usr/bin/env bash
# Requests per second of the web server against nginx serving the same bytes, with wrk
# as the load (2 threads, 32 keep-alive connections):
#   - a small JSON answer (a function route of the pages),
#   - a 300 KB resource (the size of a large embedded script).
# nginx runs with one worker, keep-alive, access log off, the files from a folder.
#
#   bash benchmarks/web-benchmark.sh [build folder, default build/release] [rounds, default 7] [seconds, default 3]
#
# Paired, interleaved rounds: each round measures Quorix and nginx back to back on the
# same target (the order turns from round to round), and gives one ratio Quorix/nginx.
# Printed: the medians of both rates and the median ratio with its spread (lowest and
# highest round). Goal: a ratio of at least 0.8 on both targets.
set -euo pipefail

build=${1:-build/release}
rounds=${2:-7}
seconds=${3:-3}
server="$build/benchmarks/web_bench_server"
for tool in "$server" /usr/sbin/nginx /usr/bin/wrk; do
  if [ ! -x "$tool" ]; then
    echo "missing $tool (build the benchmarks; nginx and wrk come with tools/setup.sh)" >&2
    exit 2
  fi
done

work=$(mktemp -d "${TMPDIR:-/tmp}/quorix-web-benchmark-XXXXXX")
quorix_pid=""
nginx_pid=""
cleanup() {
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null || true
  [ -n "$quorix_pid" ] && kill "$quorix_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# Quorix's side: writes its port once it listens; runs while its input stays open.
mkfifo "$work/input"
"$server" "$work" <"$work/input" >"$work/server.log" 2>&1 &
quorix_pid=$!
exec 3>"$work/input"
for _ in $(seq 100); do [ -s "$work/port" ] && break; sleep 0.05; done
quorix_port=$(head -1 "$work/port")
[ -n "$quorix_port" ] || { echo "the web server did not start:" >&2; cat "$work/server.log" >&2; exit 1; }

nginx_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
mkdir -p "$work/nginx"
# The worker runs as this user (started as root, nginx would switch to another one that
# cannot read the private folder).
cat >"$work/nginx.conf" <<CONF
$( [ "$(id -u)" -eq 0 ] && echo "user $(id -un) $(id -gn);" )
worker_processes 1;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  keepalive_timeout 300s;
  keepalive_requests 1000000;
  sendfile on;
  tcp_nopush on;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  types { application/json json; application/javascript js; }
  charset utf-8;
  charset_types application/json application/javascript;
  server {
    listen 127.0.0.1:$nginx_port;
    root $work/www;
    add_header X-Content-Type-Options nosniff;
    add_header Cache-Control no-cache;
  }
}
CONF
/usr/sbin/nginx -p "$work/nginx" -c "$work/nginx.conf" &
nginx_pid=$!
for _ in $(seq 100); do curl -s -o /dev/null "http://127.0.0.1:$nginx_port/bench/status.json" && break; sleep 0.05; done

for target in /bench/status.json /bench/resource.js; do
  a=$(curl -s "http://127.0.0.1:$quorix_port$target" | md5sum)
  b=$(curl -s "http://127.0.0.1:$nginx_port$target" | md5sum)
  [ "$a" = "$b" ] || { echo "the two servers answer $target differently" >&2; curl -si "http://127.0.0.1:$nginx_port$target" | head -5 >&2; cat "$work/nginx/error.log" >&2; exit 1; }
done

# Requests per second of one wrk run; fails on errors or answers other than 2xx.
measure() {
  local out
  out=$(/usr/bin/wrk -t2 -c32 -d"${seconds}s" "$1")
  if grep -q "Non-2xx\|Socket errors" <<<"$out"; then
    echo "wrk reported errors for $1:" >&2
    echo "$out" >&2
    exit 1
  fi
  awk '/^Requests\/sec:/ {print $2}' <<<"$out"
}

median() { sort -g | awk '{v[NR]=$1} END {print (NR%2) ? v[(NR+1)/2] : (v[NR/2]+v[NR/2+1])/2}'; }

echo "Quorix web server vs nginx (1 worker), wrk -t2 -c32, $rounds rounds of ${seconds}s each side"
for target in /bench/status.json /bench/resource.js; do
  : >"$work/q" ; : >"$work/n" ; : >"$work/r"
  for round in $(seq "$rounds"); do
    if ((round % 2)); then
      q=$(measure "http://127.0.0.1:$quorix_port$target"); n=$(measure "http://127.0.0.1:$nginx_port$target")
    else
      n=$(measure "http://127.0.0.1:$nginx_port$target"); q=$(measure "http://127.0.0.1:$quorix_port$target")
    fi
    echo "$q" >>"$work/q"; echo "$n" >>"$work/n"
    awk -v q="$q" -v n="$n" 'BEGIN {printf "%.3f\n", q / n}' >>"$work/r"
  done
  printf "%-20s Quorix %10.0f req/s   nginx %10.0f req/s   ratio %.2f (rounds %.2f..%.2f)\n" "$target" \
    "$(median <"$work/q")" "$(median <"$work/n")" "$(median <"$work/r")" \
    "$(sort -g "$work/r" | head -1)" "$(sort -g "$work/r" | tail -1)"
done
