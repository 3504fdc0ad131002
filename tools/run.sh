#!/usr/bin/env bash
# Installs what is needed, builds Quorix and runs it inside a sandbox system root
# (run-root/) on the virtual camera with its sample images and non-privileged ports.
# Nothing outside the checkout is written; the stubs in run-root stand in for the
# programs that would change the machine (reboot, ifup, apt-get, ...).
set -euo pipefail
cd "$(dirname "$0")/.."

bash tools/setup.sh

build=build/release
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUORIX_TESTS=OFF >/dev/null
cmake --build "$build" -j "$(nproc)"

bash tools/make-run-root.sh run-root "$build"
# The SCADA connector stand-in lies in the program's folder, where the program loads it.
install -m 0644 "$build/platform/plantbridge/full/libPlantBridge.so" "$build/libPlantBridge.so"
export QUORIX_ROOT="$PWD/run-root"
# The SSDP responder announces nothing and serves its description on 127.0.0.1 only.
export QUORIX_SSDP_LOOPBACK=1
# Control FIFOs of the simulated I/O box and encoder (see platform/pkr and platform/kvr).
export PKR_SIM_CONTROL="${PKR_SIM_CONTROL:-$PWD/run-root/pkr-control}"
export KVR_SIM_CONTROL="${KVR_SIM_CONTROL:-$PWD/run-root/kvr-control}"
# The device's GigE Vision discovery service (platform/gvbeacon), pinned to loopback like
# the SSDP responder; inside a network namespace of your own, start it on that link.
"$build/platform/gvbeacon/gvbeacon" --interface lo --pidfile "$PWD/run-root/run/gvbeacon.pid" &
beacon=$!
trap 'kill "$beacon" 2>/dev/null || true; wait "$beacon" 2>/dev/null || true' EXIT
# --info shows the start-up blocks (camera, I/O box, plug-ins) on the console.
status=0
"$build/Quorix" --info "$@" || status=$?
exit "$status"
