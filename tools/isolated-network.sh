#!/usr/bin/env bash
# Runs a command in a fresh network namespace whose only way out is a veth to a peer
# namespace, where tshark records everything that arrives. Exits with the command's status,
# or fails (listing the packets) when anything left the command's namespace: an SSDP
# announcement, a GVCP or GVSP datagram, any other packet sent past its loopback.
#
#   tools/isolated-network.sh CMD ARGS...
#
# Needs root (the ordinary CI case). Loopback is up inside the namespace; the command may
# make namespaces of its own. The namespaces are named per run and removed on any exit.
set -euo pipefail

if [[ $# -eq 0 ]]; then
  echo "usage: $0 CMD ARGS..." >&2
  exit 2
fi
if [[ $(id -u) -ne 0 ]]; then
  echo "isolated-network.sh: needs root to make network namespaces" >&2
  exit 2
fi

run="$(od -An -N4 -tx1 /dev/urandom | tr -d ' \n')-$$"
tested="quorix-test-$run"
watcher="quorix-watch-$run"
work=$(mktemp -d)
capture="$work/capture.pcapng"
tshark_pid=""

cleanup() {
  if [[ -n "$tshark_pid" ]]; then
    kill "$tshark_pid" 2>/dev/null || true
    wait "$tshark_pid" 2>/dev/null || true
  fi
  ip netns del "$tested" 2>/dev/null || true
  ip netns del "$watcher" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

ip netns add "$tested"
ip netns add "$watcher"
# No address autoconfiguration or neighbour announcements of the kernel's own: whatever
# reaches the watcher was sent by the command.
for ns in "$tested" "$watcher"; do
  ip netns exec "$ns" sysctl -q -w net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1
done
ip -n "$tested" link add out0 type veth peer name watch0 netns "$watcher"
ip -n "$tested" link set lo up
ip -n "$tested" addr add 198.51.100.1/24 dev out0
ip -n "$tested" link set out0 up
ip -n "$tested" route add default via 198.51.100.2
ip -n "$watcher" link set lo up
ip -n "$watcher" addr add 198.51.100.2/24 dev watch0
ip -n "$watcher" link set watch0 up

# The capture runs until the command has ended; it is ready once dumpcap says so.
ip netns exec "$watcher" tshark -q -n -i watch0 -w "$capture" 2>"$work/tshark.log" &
tshark_pid=$!
for _ in $(seq 1 300); do
  grep -q "Capturing on" "$work/tshark.log" 2>/dev/null && break
  if ! kill -0 "$tshark_pid" 2>/dev/null; then
    echo "isolated-network.sh: tshark did not start:" >&2
    cat "$work/tshark.log" >&2
    exit 2
  fi
  sleep 0.1
done
grep -q "Capturing on" "$work/tshark.log" || {
  echo "isolated-network.sh: tshark is not capturing" >&2
  exit 2
}

status=0
ip netns exec "$tested" "$@" || status=$?

# Packets still on their way arrive before the capture ends.
sleep 1
kill -INT "$tshark_pid" 2>/dev/null || true
wait "$tshark_pid" 2>/dev/null || true
tshark_pid=""

packets=$(tshark -n -r "$capture" 2>/dev/null || true)
if [[ -n "$packets" ]]; then
  echo "isolated-network.sh: the tests sent packets past their loopback:" >&2
  tshark -n -r "$capture" -d udp.port==3956,gvcp -T fields -E separator=' ' \
    -e frame.number -e ip.src -e ip.dst -e _ws.col.Protocol -e _ws.col.Info 2>/dev/null | head -200 >&2
  echo "isolated-network.sh: $(printf '%s\n' "$packets" | wc -l) packets in all" >&2
  exit $((status != 0 ? status : 1))
fi
exit "$status"
