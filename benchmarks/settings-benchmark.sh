#!/usr/bin/env bash
# Round trips per second and the 99th-percentile latency of the typed settings dictionary
# against the whole program on the virtual camera with the sample plug-in PinCheck running
# in processing step 0 (the sandbox of tools/make-run-root.sh), with wrk as the load over
# keep-alive connections:
#   - GetSetting for one key, for one whole group and for all six groups,
#   - SetInput of one value of step 0,
# each from 1 and from 8 clients, beside the main page's GetAdmin (the smallest POST route of
# a page, for the cost of the POST path alone). The floor is the small JSON function route of the web
# benchmark (web_bench_server's /bench/status.json, the same server code without the
# settings), measured in the same rounds.
#
#   bash benchmarks/settings-benchmark.sh [build folder, default build/release] [rounds, default 3] [seconds, default 2]
#
# Paired, interleaved rounds: each round measures the case and the floor back to back (the
# order turns from round to round) and gives one ratio case/floor. Printed per case: the
# medians of both rates, the median ratio, the median 99th percentiles and the processing
# rate of the camera while the case ran. Goals: one key at least 0.8 of the floor; SetInput's
# 99th percentile below 5 ms while images are processed.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build/release}
rounds=${2:-3}
seconds=${3:-2}
bench_server="$build/benchmarks/web_bench_server"
for tool in "$build/Quorix" "$bench_server" /usr/bin/wrk /usr/bin/curl; do
  if [ ! -x "$tool" ]; then
    echo "missing $tool (build the program and the benchmarks; wrk comes with tools/setup.sh)" >&2
    exit 2
  fi
done
if [ ! -f "$build/procedures/libPinCheck.so" ] || [ ! -d "$build/samples/images/sequence" ]; then
  echo "missing PinCheck or the sample images (build the targets PinCheck and lentix_samples)" >&2
  exit 2
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/quorix-settings-benchmark-XXXXXX")
program_pid=""
floor_pid=""
cleanup() {
  [ -n "$floor_pid" ] && kill "$floor_pid" 2>/dev/null || true
  [ -n "$program_pid" ] && kill "$program_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }

# The program in its sandbox: virtual camera, PinCheck in step 0.
root="$work/root"
mkdir -p "$root"
QUORIX_HTTP_PORT=$(free_port) QUORIX_HTTPS_PORT=$(free_port) bash tools/make-run-root.sh "$root" "$build" >/dev/null
port=$(python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["Settings"]["WebServicePort"])' \
  "$root/opt/TalvoTechnologies/Quorix/.quorix/Quorix.ini")
mkfifo "$work/input"
QUORIX_ROOT="$root" QUORIX_SSDP_LOOPBACK=1 PKR_SIM_CONTROL="$root/pkr-control" KVR_SIM_CONTROL="$root/kvr-control" \
  "$build/Quorix" --remainroot --nokey <"$work/input" >"$work/program.log" 2>&1 &
program_pid=$!
exec 3>"$work/input"
base="http://127.0.0.1:$port"
post() { curl -s --max-time 10 -H 'Content-Type: application/json' -d "$2" "$base$1"; }
processing_rate() { post /ProductionInput '{"index":0}' | python3 -c 'import json, sys; print("%.1f" % json.load(sys.stdin)["processingFps"])' 2>/dev/null || echo 0; }
for _ in $(seq 300); do
  rate=$(processing_rate)
  awk -v r="$rate" 'BEGIN {exit !(r > 0)}' && break
  sleep 0.1
done
awk -v r="$(processing_rate)" 'BEGIN {exit !(r > 0)}' ||
  { echo "the program does not process images:" >&2; tail -20 "$work/program.log" >&2; exit 1; }
post /GetSetting '{"processing":{"step0":{"procedureName":{}}}}' | grep -q PinCheck ||
  { echo "PinCheck does not run in step 0" >&2; exit 1; }

# The floor: the web benchmark's server with its small JSON route.
mkfifo "$work/floor-input"
"$bench_server" "$work/floor" <"$work/floor-input" >"$work/floor.log" 2>&1 &
floor_pid=$!
exec 4>"$work/floor-input"
for _ in $(seq 100); do [ -s "$work/floor/port" ] && break; sleep 0.05; done
floor_url="http://127.0.0.1:$(sed -n 1p "$work/floor/port")/bench/status.json"

# A POST with the body of $BODY.
cat >"$work/post.lua" <<'LUA'
wrk.method = "POST"
wrk.body = os.getenv("BODY")
wrk.headers["Content-Type"] = "application/json"
LUA

percentile() {
  awk -v p="$1" '$1 == p {v = $2; if (v ~ /us$/) {sub(/us$/, "", v); v /= 1000} else if (v ~ /ms$/) {sub(/ms$/, "", v)} else if (v ~ /s$/) {sub(/s$/, "", v); v *= 1000}; print v}'
}
# One wrk run: "round-trips/s p99-ms"; answers other than 2xx stop the script.
measure() {
  local url=$1 clients=$2 body=$3 out threads=1
  ((clients > 1)) && threads=2
  if [ -n "$body" ]; then
    out=$(BODY="$body" /usr/bin/wrk -t"$threads" -c"$clients" -d"${seconds}s" --timeout 5s --latency -s "$work/post.lua" "$url")
  else
    out=$(/usr/bin/wrk -t"$threads" -c"$clients" -d"${seconds}s" --timeout 5s --latency "$url")
  fi
  if grep -q "Non-2xx" <<<"$out"; then
    echo "wrk got answers other than 2xx for $url:" >&2
    echo "$out" >&2
    exit 1
  fi
  echo "$(awk '/^Requests\/sec:/ {print $2}' <<<"$out") $(percentile 99% <<<"$out")"
}
median() { sort -g | awk '{v[NR]=$1} END {print (NR%2) ? v[(NR+1)/2] : (v[NR/2]+v[NR/2+1])/2}'; }

one_key='{"camera":{"exposure":{}}}'
one_group='{"camera":{}}'
all_groups='{"camera":{},"data":{},"kvr":{},"io":{},"opcUa":{},"processing":{}}'
set_input='{"step0":{"input0":0}}'
# The program's own smallest POST route of a page, for what the POST path costs by itself.
cases=("POST /GetAdmin (page)|/GetAdmin|{}" "GetSetting one key|/GetSetting|$one_key" "GetSetting one group|/GetSetting|$one_group"
       "GetSetting all six|/GetSetting|$all_groups" "SetInput one value|/SetInput|$set_input")

echo "Typed settings dictionary against the program (virtual camera, PinCheck in step 0), wrk keep-alive, $rounds rounds of ${seconds}s each side"
printf "%-22s %7s %11s %10s %6s %14s %14s %9s\n" case clients "case/s" "floor/s" ratio "p99 case ms" "p99 floor ms" "proc fps"
for entry in "${cases[@]}"; do
  IFS='|' read -r name route body <<<"$entry"
  for clients in 1 8; do
    : >"$work/c"; : >"$work/f"; : >"$work/r"; : >"$work/p"
    for round in $(seq "$rounds"); do
      if ((round % 2)); then
        c=$(measure "$base$route" "$clients" "$body"); f=$(measure "$floor_url" "$clients" "")
      else
        f=$(measure "$floor_url" "$clients" ""); c=$(measure "$base$route" "$clients" "$body")
      fi
      processing_rate >>"$work/p"
      echo "$c" >>"$work/c"; echo "$f" >>"$work/f"
      awk -v c="${c%% *}" -v f="${f%% *}" 'BEGIN {printf "%.3f\n", (f > 0) ? c / f : 0}' >>"$work/r"
    done
    column() { awk -v k="$2" '{print $k}' "$1" | median; }
    printf "%-22s %7d %11.0f %10.0f %6.2f %14.2f %14.2f %9s\n" "$name" "$clients" "$(column "$work/c" 1)" \
      "$(column "$work/f" 1)" "$(median <"$work/r")" "$(column "$work/c" 2)" "$(column "$work/f" 2)" \
      "$(median <"$work/p")"
  done
done
