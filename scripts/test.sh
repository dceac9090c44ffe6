#!/usr/bin/env bash
# Builds everything once (Release) and runs the whole test suite: the engine, the
# command-line tool, the GPU engine on the emulated device, the desktop program
# and the Python module.
#
#   ./scripts/test.sh          that build and its suite: minutes
#   ./scripts/test.sh --all    then the same built by clang (the benchmarks aside),
#                              a build with AddressSanitizer and
#                              UndefinedBehaviorSanitizer, and the threads under
#                              ThreadSanitizer: what CI runs, well over half an hour
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

all=false
case "${1:-}" in
  "") ;;
  --all) all=true ;;
  *) echo "usage: $0 [--all]" >&2; exit 2 ;;
esac

./scripts/build.sh build
(cd build && ctest --output-on-failure --parallel "$jobs")

if ! $all; then
  exit 0
fi

# Everything but the benchmarks built by clang: the kernels above all must compile
# warning-free and pass the same tests with either compiler.
CC=clang CXX=clang++ ./scripts/build.sh build-clang -DQUENZA_BUILD_BENCH=OFF -DQUENZA_CUDA=OFF
(cd build-clang && ctest --output-on-failure --parallel "$jobs")

./scripts/build.sh build-asan -DCMAKE_BUILD_TYPE=Debug -DQUENZA_SANITIZE=address,undefined \
  -DQUENZA_BUILD_BENCH=OFF
(cd build-asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --output-on-failure --parallel "$jobs")

# The worker thread under ThreadSanitizer: only its own test is built and run.
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUENZA_WERROR=ON \
  -DQUENZA_SANITIZE=thread -DQUENZA_BUILD_BENCH=OFF >/dev/null
cmake --build build-tsan --parallel --target workingthread_test
(cd build-tsan && TSAN_OPTIONS="halt_on_error=1 suppressions=$PWD/../tests/ui/tsan.supp" \
  ctest --output-on-failure -R '^ui_workingthread_test$')

# The CPU engine's shared helper threads and the background handle under
# ThreadSanitizer: the pool, its share of the cores, one pipeline run with and
# without the pre-filter, runs at once, and a run started, waited for and stopped.
cmake --build build-tsan --parallel --target quenza_engine_tests
(cd build-tsan && TSAN_OPTIONS="halt_on_error=1 suppressions=$PWD/../tests/engine/tsan.supp" \
  ctest --output-on-failure \
    -R '^(ParallelFor|CoreBudget|ConcurrentRuns|BackgroundJob)\.|^Pipeline\.ProgressBandDependsOnThePreFilter$')
