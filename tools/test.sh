#!/usr/bin/env bash
# The test command. Installs what is needed, checks that no include runs up the layers,
# builds everything once with clang (AddressSanitizer and UndefinedBehaviorSanitizer, the
# thread-safety analysis of the lock annotations, every warning an error), runs every
# test program whole, shuffled and twice over (ctest, long programs in shards side by
# side; tests/CMakeLists.txt), and checks the formatting of the C++ sources and the lint
# of the web interface.
#
# Arguments go to ctest (e.g. -R test_web). QUORIX_TEST_JOBS sets the parallel jobs of the
# build and of ctest (default: the cores this process may use).
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=${QUORIX_TEST_JOBS:-$(nproc)}

bash tools/setup.sh

bash tools/check-layers.sh

# The thread-safety analysis is live: a guarded member read without its lock must not
# compile.
if printf '#include "core/Mutex.h"\nstruct S { Mutex m; int v GUARDED_BY(m) = 0; int Get() { return v; } };\n' |
  clang++ -std=c++20 -fsyntax-only -Wthread-safety -Werror=thread-safety -I. -x c++ - 2>/dev/null; then
  echo "test.sh: the thread-safety analysis does not reject an unguarded read (core/Mutex.h)" >&2
  exit 1
fi

# (A compiler launcher such as ccache comes from CMAKE_CXX_COMPILER_LAUNCHER in the
# environment, when a new build folder is made.)
build=build/check
CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DQUORIX_SANITIZE=ON -DQUORIX_THREAD_SAFETY=ON -DQUORIX_WERROR=ON >/dev/null
cmake --build "$build" -j "$jobs"

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
# The test runs: one command line, inside a network namespace of their own whose every
# outgoing packet is captured; anything the tests send there fails the run.
bash tools/isolated-network.sh ctest --test-dir "$build" -j "$jobs" --output-on-failure --no-tests=error "$@"

bash tools/check-format.sh
bash tools/check-lint.sh
