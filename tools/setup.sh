#!/usr/bin/env bash
# Installs every Debian package Quorix needs to build, run and test.
# Safe to run again: packages already present are left as they are.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config
  libopencv-dev libopencv-videoio-dev libssl-dev libjsoncpp-dev libpng-dev libjpeg62-turbo-dev zlib1g-dev
  libboost-dev libboost-regex-dev libboost-system-dev
  python3.11 python3-dev python3-numpy
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  binutils curl openssl zip unzip procps iproute2 util-linux
  clang clang-format
  gupnp-tools
  # the web benchmark's peer and load (benchmarks/web-benchmark.sh)
  nginx wrk
  # the browser test's browser (its driver comes from npm below)
  chromium
  # readers of the data API's answers in the tests
  libxml2-utils python3-yaml
  # GigE Vision peers and dissector
  aravis-tools-cli aravis-tools tshark
)
# Node.js and npm from Debian, unless a Node.js with its own npm is there already (its
# package conflicts with Debian's npm).
if ! command -v npm >/dev/null 2>&1; then
  PACKAGES+=(nodejs npm)
fi

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update
  $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
fi

# The browser libraries the build embeds and the browser test's driver,
# at the versions of web/package-lock.json (installed again only when the lock changed).
web="$(cd "$(dirname "$0")/.." && pwd)/web"
if ! cmp -s "$web/package-lock.json" "$web/node_modules/.package-lock.json.installed" 2>/dev/null; then
  (cd "$web" && npm ci --ignore-scripts --no-audit --no-fund)
  cp "$web/package-lock.json" "$web/node_modules/.package-lock.json.installed"
fi
