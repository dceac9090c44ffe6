#!/usr/bin/env bash
# Installs what the build needs, then configures and builds into build/ (or $1).
# Extra arguments go to CMake's configure step.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
build_dir="${1:-build}"
shift || true
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUENZA_WERROR=ON "$@" >/dev/null
cmake --build "$build_dir" --parallel
