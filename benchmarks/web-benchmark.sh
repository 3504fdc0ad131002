#!/usr/bin/env bash
# Requests per second, latency (50th and 99th percentile) and the program's memory of the
# web server against nginx serving the same bytes, with wrk as the load:
#   - a small JSON answer (a function route of the pages),
#   - a 300 KB resource (the size of a large embedded script),
#   - the live image's JPEG through the program's own image route,
# each over HTTP and over HTTPS (TLS 1.2 on both sides), with 32, 256 and 1,000 keep-alive
# connections. nginx runs with one worker, keep-alive, access log off, the files from a
# folder.
#
#   bash benchmarks/web-benchmark.sh [build folder, default build/release] [rounds, default 5] [seconds, default 3]
#
# Paired, interleaved rounds: each round measures Quorix and nginx back to back on the
# same case (the order turns from round to round), and gives one ratio Quorix/nginx.
# Printed per case: the medians of both rates, the median ratio with its spread (lowest
# and highest round), the median 50th and 99th percentiles of both, errors (time-outs,
# refused connections) summed over the rounds, and the program's resident memory after
# the case. Goals: a ratio of at least 0.8 and a 99th percentile no worse than twice
# nginx's on every case.
set -euo pipefail

build=${1:-build/release}
rounds=${2:-5}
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
quorix_port=$(sed -n 1p "$work/port")
quorix_tls_port=$(sed -n 2p "$work/port")
[ -n "$quorix_port" ] && [ "$quorix_port" != 0 ] && [ -n "$quorix_tls_port" ] && [ "$quorix_tls_port" != 0 ] ||
  { echo "the web server did not start:" >&2; cat "$work/server.log" >&2; exit 1; }
# The 1,000 connections of wrk and of each server.
ulimit -n 16384 2>/dev/null || ulimit -n "$(ulimit -Hn)"

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
nginx_port=$(free_port)
nginx_tls_port=$(free_port)
mkdir -p "$work/nginx" "$work/www/image"
# The live image's JPEG as the program encodes it, for nginx to serve the same bytes.
curl -s -o "$work/www/image/Live.jpg" "http://127.0.0.1:$quorix_port/image/Live.jpg"
# The worker runs as this user (started as root, nginx would switch to another one that
# cannot read the private folder).
cat >"$work/nginx.conf" <<CONF
$( [ "$(id -u)" -eq 0 ] && echo "user $(id -un) $(id -gn);" )
worker_processes 1;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 4096; }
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
  types { application/json json; application/javascript js; image/jpeg jpg; }
  charset utf-8;
  charset_types application/json application/javascript;
  server {
    listen 127.0.0.1:$nginx_port;
    listen 127.0.0.1:$nginx_tls_port ssl;
    ssl_certificate $work/certificate.crt;
    ssl_certificate_key $work/certificate.key;
    ssl_protocols TLSv1.2;
    root $work/www;
    add_header X-Content-Type-Options nosniff;
    add_header Cache-Control no-cache;
  }
}
CONF
/usr/sbin/nginx -p "$work/nginx" -c "$work/nginx.conf" &
nginx_pid=$!
for _ in $(seq 100); do curl -s -o /dev/null "http://127.0.0.1:$nginx_port/bench/status.json" && break; sleep 0.05; done

targets="/bench/status.json /bench/resource.js /image/Live.jpg"
for target in $targets; do
  a=$(curl -s "http://127.0.0.1:$quorix_port$target" | md5sum)
  b=$(curl -s "http://127.0.0.1:$nginx_port$target" | md5sum)
  c=$(curl -sk "https://127.0.0.1:$quorix_tls_port$target" | md5sum)
  d=$(curl -sk "https://127.0.0.1:$nginx_tls_port$target" | md5sum)
  [ "$a" = "$b" ] && [ "$a" = "$c" ] && [ "$a" = "$d" ] || { echo "the servers answer $target differently" >&2; curl -si "http://127.0.0.1:$nginx_port$target" | head -5 >&2; cat "$work/nginx/error.log" >&2; exit 1; }
done

# A percentile of wrk's latency distribution in milliseconds.
percentile() {
  awk -v p="$1" '$1 == p {v = $2; if (v ~ /us$/) {sub(/us$/, "", v); v /= 1000} else if (v ~ /ms$/) {sub(/ms$/, "", v)} else if (v ~ /s$/) {sub(/s$/, "", v); v *= 1000}; print v}'
}

# One wrk run: "requests/s p50-ms p99-ms errors"; answers other than 2xx stop the script.
measure() {
  local url=$1 connections=$2 out threads=2
  ((connections > 32)) && threads=4
  out=$(/usr/bin/wrk -t"$threads" -c"$connections" -d"${seconds}s" --timeout 5s --latency "$url")
  if grep -q "Non-2xx" <<<"$out"; then
    echo "wrk got answers other than 2xx for $url:" >&2
    echo "$out" >&2
    exit 1
  fi
  local rate p50 p99 errors
  rate=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
  p50=$(percentile 50% <<<"$out")
  p99=$(percentile 99% <<<"$out")
  errors=$(awk '/Socket errors:/ {gsub(",", ""); print $4 + $6 + $8 + $10}' <<<"$out")
  echo "$rate $p50 $p99 ${errors:-0}"
}

median() { sort -g | awk '{v[NR]=$1} END {print (NR%2) ? v[(NR+1)/2] : (v[NR/2]+v[NR/2+1])/2}'; }
rss_mb() { awk '/^VmRSS:/ {printf "%.0f", $2 / 1024}' "/proc/$quorix_pid/status"; }

echo "Quorix web server vs nginx (1 worker), wrk with 32, 256 and 1,000 connections, $rounds rounds of ${seconds}s each side"
echo "idle RSS of the program: $(rss_mb) MB"
printf "%-20s %-5s %5s %10s %10s %6s %13s %13s %8s %11s %6s\n" case proto conns Quorix/s nginx/s ratio "p50 Q/N ms" "p99 Q/N ms" p99ratio "errors Q/N" "RSS MB"
for target in $targets; do
  for scheme in http https; do
    for connections in 32 256 1000; do
      if [ "$scheme" = http ]; then q_url="http://127.0.0.1:$quorix_port$target"; n_url="http://127.0.0.1:$nginx_port$target"
      else q_url="https://127.0.0.1:$quorix_tls_port$target"; n_url="https://127.0.0.1:$nginx_tls_port$target"; fi
      : >"$work/q"; : >"$work/n"; : >"$work/r"
      for round in $(seq "$rounds"); do
        if ((round % 2)); then
          q=$(measure "$q_url" "$connections"); n=$(measure "$n_url" "$connections")
        else
          n=$(measure "$n_url" "$connections"); q=$(measure "$q_url" "$connections")
        fi
        echo "$q" >>"$work/q"; echo "$n" >>"$work/n"
        awk -v q="${q%% *}" -v n="${n%% *}" 'BEGIN {printf "%.3f\n", (n > 0) ? q / n : 0}' >>"$work/r"
      done
      column() { awk -v c="$2" '{print $c}' "$1" | median; }
      total() { awk -v c="$2" '{s += $c} END {print s + 0}' "$1"; }
      q99=$(column "$work/q" 3); n99=$(column "$work/n" 3)
      printf "%-20s %-5s %5d %10.0f %10.0f %6.2f %6.2f/%-6.2f %6.1f/%-6.1f %8.2f %5d/%-5d %6s   (ratio rounds %.2f..%.2f)\n" \
        "$target" "$scheme" "$connections" "$(column "$work/q" 1)" "$(column "$work/n" 1)" "$(median <"$work/r")" \
        "$(column "$work/q" 2)" "$(column "$work/n" 2)" "$q99" "$n99" \
        "$(awk -v q="$q99" -v n="$n99" 'BEGIN {printf "%.2f", (n > 0) ? q / n : 0}')" \
        "$(total "$work/q" 4)" "$(total "$work/n" 4)" "$(rss_mb)" \
        "$(sort -g "$work/r" | head -1)" "$(sort -g "$work/r" | tail -1)"
    done
  done
done
