#!/usr/bin/env bash
# Installs what is needed, builds Quorix with AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs every test in parallel: each test in its own
# process (ctest), then each test program whole and shuffled (tools/run-whole.sh).
set -euo pipefail
cd "$(dirname "$0")/.."

bash tools/setup.sh

build=build/test
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQUORIX_SANITIZE=ON >/dev/null
cmake --build "$build" -j "$(nproc)"

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
ctest --test-dir "$build" -j "$(nproc)" --output-on-failure --no-tests=error "$@"
bash tools/run-whole.sh "$build"
