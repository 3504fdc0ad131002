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
  aravis-tools-cli aravis-tools tshark libxml2-utils
)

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
