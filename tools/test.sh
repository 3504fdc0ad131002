#!/usr/bin/env bash
# Installs what is needed, checks that no include runs up the layers, compiles everything
# once with clang's thread-safety analysis, builds Quorix with AddressSanitizer and
# UndefinedBehaviorSanitizer, runs every test in parallel: each test in its own process
# (ctest), then each test program whole and shuffled (tools/run-whole.sh), and checks the
# formatting of the C++ sources.
set -euo pipefail
cd "$(dirname "$0")/.."

bash tools/setup.sh

bash tools/check-layers.sh

# --- clang thread-safety build: the lock annotations hold (compiled, not run) -------------
tsa=build/tsa
CC=clang CXX=clang++ cmake -S . -B "$tsa" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQUORIX_SANITIZE=OFF \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_CXX_FLAGS="-Wthread-safety -Wthread-safety-beta -Werror=thread-safety" >/dev/null
cmake --build "$tsa" -j "$(nproc)"
# The analysis is live: a guarded member read without its lock must not compile.
if printf '#include "core/Mutex.h"\nstruct S { Mutex m; int v GUARDED_BY(m) = 0; int Get() { return v; } };\n' |
  clang++ -std=c++20 -fsyntax-only -Wthread-safety -Werror=thread-safety -I. -x c++ - 2>/dev/null; then
  echo "test.sh: the thread-safety analysis does not reject an unguarded read (core/Mutex.h)" >&2
  exit 1
fi
# --- end of clang thread-safety build -----------------------------------------------------

build=build/test
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQUORIX_SANITIZE=ON >/dev/null
cmake --build "$build" -j "$(nproc)"

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
bash tools/isolated-network.sh ctest --test-dir "$build" -j "$(nproc)" --output-on-failure --no-tests=error "$@"
bash tools/isolated-network.sh bash tools/run-whole.sh "$build"

# --- format check: every C++ source as .clang-format says -------------------------------
bash tools/check-format.sh
# --- end of format check ------------------------------------------------------------------
