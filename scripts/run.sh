#!/usr/bin/env bash
# Builds the program and smooths a sample photo with it.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/build.sh build
out="${1:-build/coffee-smoothed.png}"
./build/cli/quenza-smooth --time samples/coffee.png "$out"
echo "Smoothed samples/coffee.png into $out"
