#!/usr/bin/env bash
# Installs what is needed, builds Quorix and runs it inside a sandbox system root
# (run-root/) on the virtual camera with its sample images and non-privileged ports.
# Nothing outside the checkout is written; the stubs in run-root stand in for the
# programs that would change the machine (reboot, ifup, apt-get, ...).
#
# Started as root (sudo), the program hands its work to the unprivileged user (uid 1000 or
# 999) once its ports are bound, as on the device; when the program has ended, the files
# of the sandbox are handed back to the user who ran this command (SUDO_UID, else the
# caller). Each checkout has its own sandbox and, unless QUORIX_HTTP_PORT and
# QUORIX_HTTPS_PORT say otherwise, takes the first free pair of ports from 8080 and 8443 on
# when its sandbox is made (tools/make-run-root.sh), so two checkouts run side by side.
#
# QUORIX_RUN_BUILD=<build folder> runs that build's program instead of installing and
# building (the test of this command uses it); QUORIX_RUN_ROOT=<folder> puts the sandbox
# elsewhere than run-root/.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${QUORIX_RUN_BUILD:-}
if [[ -z $build ]]; then
  bash tools/setup.sh
  build=build/release
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUORIX_TESTS=OFF >/dev/null
  cmake --build "$build" -j "$(nproc)"
  # The SCADA connector stand-in lies in the program's folder, where the program loads it.
  install -m 0644 "$build/platform/plantbridge/full/libPlantBridge.so" "$build/libPlantBridge.so"
fi
root=${QUORIX_RUN_ROOT:-$PWD/run-root}
mkdir -p "$root"
root=$(cd "$root" && pwd)

bash tools/make-run-root.sh "$root" "$build"
export QUORIX_ROOT="$root"
# The SSDP responder announces nothing and serves its description on 127.0.0.1 only.
export QUORIX_SSDP_LOOPBACK=1
# Control FIFOs of the simulated I/O box and encoder (see platform/pkr and platform/kvr).
export PKR_SIM_CONTROL="${PKR_SIM_CONTROL:-$root/pkr-control}"
export KVR_SIM_CONTROL="${KVR_SIM_CONTROL:-$root/kvr-control}"

# The user the sandbox's files belong to when the program has ended.
owner=$(id -u)
group=$(id -g)
if ((owner == 0)) && [[ ${SUDO_UID:-} =~ ^[0-9]+$ ]]; then
  owner=$SUDO_UID
  group=${SUDO_GID:-$SUDO_UID}
fi

# The device's GigE Vision discovery service (platform/gvbeacon), pinned to loopback like
# the SSDP responder; inside a network namespace of your own, start it on that link.
"$build/platform/gvbeacon/gvbeacon" --interface lo --pidfile "$root/run/gvbeacon.pid" &
beacon=$!
trap 'kill "$beacon" 2>/dev/null || true; wait "$beacon" 2>/dev/null || true' EXIT

# --info shows the start-up blocks (camera, I/O box, plug-ins) on the console.
status=0
"$build/Quorix" --info "$@" || status=$?
kill "$beacon" 2>/dev/null || true
wait "$beacon" 2>/dev/null || true
if (($(id -u) == 0)); then
  chown -R -h "$owner:$group" "$root"
fi
exit "$status"
