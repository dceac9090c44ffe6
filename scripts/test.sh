#!/usr/bin/env bash
# Builds everything and runs the whole test suite: a Release build, then a build
# with AddressSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

./scripts/build.sh build
(cd build && ctest --output-on-failure --parallel "$jobs")

./scripts/build.sh build-asan -DCMAKE_BUILD_TYPE=Debug -DQUENZA_SANITIZE=address,undefined \
  -DQUENZA_BUILD_BENCH=OFF
(cd build-asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --output-on-failure --parallel "$jobs")
