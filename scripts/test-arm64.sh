#!/usr/bin/env bash
# Cross-compiles the engine, quenza-smooth and the engine's tests for 64-bit ARM
# (Debian's aarch64 cross toolchain) and runs the engine's tests under qemu-user.
# Without the desktop program, CUDA or the benchmarks.
#
# The arm64 libraries (OpenCV, FFTW, GoogleTest and what they need) are unpacked
# into a system root of their own, build-arm64-root/, rather than installed
# through multiarch: OpenCV's image codecs depend on packages that cannot be
# installed for two architectures at once, and would displace the host's.
#
# Usage: scripts/test-arm64.sh [BUILD_DIR]   (default build-arm64)
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir="${1:-build-arm64}"
root="$PWD/build-arm64-root"

./scripts/install-deps.sh
./scripts/install-deps.sh g++-aarch64-linux-gnu qemu-user mmdebstrap

# The system root, made again when the package list changes.
target_packages="libc6-dev,libstdc++-12-dev,libopencv-core-dev,libopencv-imgproc-dev"
target_packages+=",libopencv-imgcodecs-dev,libfftw3-dev,libgtest-dev,libgmock-dev"
target_packages+=",libpng-dev,libjpeg-dev,libtiff-dev,libwebp-dev"
if [ "$(cat "$root/.packages" 2>/dev/null)" != "$target_packages" ]; then
  echo "Unpacking the arm64 libraries into $root"
  rm -rf "$root"
  . /etc/os-release
  mmdebstrap --quiet --variant=extract --arch=arm64 --include="$target_packages" \
    "$VERSION_CODENAME" "$root" </dev/null
  # Extracting runs no maintainer scripts, so the alternatives that name the
  # BLAS and LAPACK libraries (which OpenCV links) are made here.
  (cd "$root/usr/lib/aarch64-linux-gnu" &&
    for lib in blas/lib*.so.3 lapack/lib*.so.3; do
      [ -e "$(basename "$lib")" ] || ln -s "$lib" "$(basename "$lib")"
    done)
  echo "$target_packages" >"$root/.packages"
fi

cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUENZA_WERROR=ON \
  -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/toolchain-aarch64-linux-gnu.cmake" \
  -DQUENZA_ARM64_ROOT="$root" -DQUENZA_BUILD_GUI=OFF -DQUENZA_CUDA=OFF \
  -DQUENZA_BUILD_BENCH=OFF >/dev/null
cmake --build "$build_dir" --parallel --target quenza-smooth quenza_engine_tests
# One process for the whole suite: under emulation, starting a process that loads
# OpenCV's codecs takes seconds.
qemu-aarch64 -L "$root" "$build_dir/tests/quenza_engine_tests" --gtest_brief=1
